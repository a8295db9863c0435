#!/usr/bin/env python3
"""The agent's output in the application's own page, next to the bare WebKitGTK
window (bench/window/bare_webview.cpp), alternating rounds, median and
[min-max]. Run by scripts/bench.sh inside Xvfb and a D-Bus session; not part
of the tests. The agent is the stand-in bench/window/stream_agent.cpp, found by
the application on PATH as `claude` and started through the page's own call
(window.__corvanta.invoke('execute_claude_code', ...)) in a WebKitWebDriver
session (--automation).

  stream         once the page has settled after its first paint,
                 LINES assistant lines, each stamped with its send time (wall
                 clock), flat out and at 500 lines/s; the page takes them from
                 claude:stream. Messages/s (first send to last receipt) and the
                 page's lag p50/p99; the bare window's --stream mode (1 and 20
                 lines per evaluate) with the same counts is the baseline
  session start  execute_claude_code -> claude:session-started in the page,
                 RUNS runs after a first one (which searches for the agent
                 program and probes it, shown apart); the baseline is the
                 stand-in started plainly from here, spawn to its first line.
                 The page's clock has a resolution of 1 ms

Usage: bench_window_stream.py APP BARE ROUNDS RUNS AGENT
"""
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

from bench_window import Driver, bare, fresh_env, now_ms, spread, tree, wait_ready

APP, BARE = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 20
AGENT = sys.argv[5] if len(sys.argv) > 5 else os.path.join(os.path.dirname(BARE), "stream_agent")

FLAT_LINES, PACED_LINES, PACED_RATE = 20000, 2500, 500

# Installed once per page: listeners on the run's events, and run(prompt)
# answering with every text message's lag and the run's end.
RECEIVER = """
const c = window.__corvanta, now = () => performance.timeOrigin + performance.now();
const b = window.__bench = {texts: [], other: 0, evals: 0, started: null, ended: null, onEnd: null};
// Events of one evaluation arrive in one task: a microtask marks its end.
let inEval = false;
await c.listen('claude:stream', (e) => {
  if (!inEval) { inEval = true; b.evals++; queueMicrotask(() => { inEval = false; }); }
  const p = e.payload;
  if (p.type !== 'text') { b.other++; return; }
  const [seq, sent] = p.content.split(' ');
  b.texts.push([parseFloat(sent), now(), parseInt(seq)]);
});
await c.listen('claude:session-started', () => { b.started = now(); });
await c.listen('claude:session-ended', (e) => { b.ended = e.payload; if (b.onEnd) b.onEnd(); });
b.run = (args) => new Promise((resolve, reject) => {
  b.texts = []; b.other = 0; b.evals = 0; b.started = null; b.ended = null;
  const t0 = now();
  b.onEnd = () => resolve(t0);
  c.invoke('execute_claude_code', args).catch((e) => reject(String(e)));
});
"""

STREAM = """
const done = arguments[arguments.length - 1];
const b = window.__bench;
b.run(%s).then((t0) => {
  const t = b.texts, lags = t.map(([sent, got]) => got - sent), s = lags.slice().sort((x, y) => x - y);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  // Every line once, in the order sent.
  let inOrder = true;
  for (let i = 0; i < t.length; i++) if (t[i][2] !== (i ? t[i - 1][2] + 1 : 0)) { inOrder = false; break; }
  done({n: t.length, other: b.other, evals: b.evals, inOrder, ended: b.ended, p50: q(0.5), p99: q(0.99),
        perS: t.length ? t.length / (t[t.length - 1][1] - t[0][0]) * 1000 : 0});
}, (e) => done({error: e}));
"""

START = """
const done = arguments[arguments.length - 1];
const b = window.__bench;
b.run(%s).then((t0) => done({ms: b.started - t0, ended: b.ended}), (e) => done({error: e}));
"""


def cpu_ticks(root):
    """CPU time (clock ticks) used so far by root and its descendants."""
    total = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def settle(root, limit_s=60, quiet_s=2.0):
    """Waits until the process tree is quiet (under 5% of a core in each half
    second for quiet_s in a row): a fresh page goes on rasterising and
    compiling shaders (llvmpipe under Xvfb) for seconds after its first
    paint, which is not what is measured here. A single quiet half second is
    not enough: the compiling pauses and starts again for ten seconds and
    more on a loaded machine."""
    quiet_ticks = os.sysconf("SC_CLK_TCK") * 0.5 * 0.05
    deadline = time.time() + limit_s
    last = cpu_ticks(root)
    quiet = 0.0
    while time.time() < deadline:
        time.sleep(0.5)
        now = cpu_ticks(root)
        quiet = quiet + 0.5 if now - last <= quiet_ticks else 0.0
        if quiet >= quiet_s:
            return
        last = now
    print(f"(the window did not settle within {limit_s} s; measured anyway)", file=sys.stderr)


class App:
    """The application in a WebKitWebDriver session, with the stand-in agent
    first on its PATH and one tool's workspace folder to run in."""

    def __init__(self):
        self.home, env = fresh_env()
        os.makedirs(self.home + "/bin")
        shutil.copy(AGENT, self.home + "/bin/claude")
        env["PATH"] = self.home + "/bin:" + env.get("PATH", "/usr/bin:/bin")
        self.workspace = str(uuid.uuid4())
        self.folder = f"{self.home}/.local/share/com.corvanta/workspaces/blender/{self.workspace}"
        os.makedirs(self.folder)
        self.d = Driver(env)
        try:
            self.d.start()
            self.d.req("POST", f"/session/{self.d.sid}/timeouts", {"script": 300000})
            wait_ready(self.d)
            self.d.run("const done = arguments[arguments.length - 1];"
                       "(async () => {" + RECEIVER + "})().then(() => done(true), (e) => done(String(e)));",
                       asynchronous=True)
            settle(self.d.proc.pid)
        except Exception:
            self.close()
            raise

    def args(self, prompt):
        return json.dumps({"workspaceId": self.workspace, "projectPath": self.folder, "prompt": prompt})

    def stream(self, lines, rate):
        r = self.d.run(STREAM % self.args(f"lines={lines} rate={rate}"), asynchronous=True)
        if "error" in r:
            raise RuntimeError("the run failed: " + r["error"])
        if r["n"] != lines or not r["inOrder"] or not (r["ended"] or {}).get("success"):
            print(f"  (app run: {r['n']} of {lines} lines, in order {r['inOrder']}, end {r['ended']})")
        return r

    def session_start(self):
        r = self.d.run(START % self.args("lines=0 rate=0"), asynchronous=True)
        if "error" in r:
            raise RuntimeError("the run failed: " + r["error"])
        return r["ms"]

    def close(self):
        self.d.close()
        shutil.rmtree(self.home, ignore_errors=True)


def bare_stream(lines, rate, batch):
    _, out = bare(["--stream", str(lines), str(rate), str(batch)], "lines_per_s")
    r = json.loads(out["result"])
    return {"perS": float(out["lines_per_s"]), "p50": max(0, r["p50"]), "p99": max(0, r["p99"])}


def plain_start():
    """The stand-in started from here: spawn to its first line (ms)."""
    t0 = now_ms()
    p = subprocess.Popen([AGENT, "-p", "lines=0 rate=0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    p.stdout.readline()
    ms = now_ms() - t0
    p.stdout.read()
    p.wait()
    return ms


def main():
    kinds = [("app", None)] + [(f"bare, {b} per evaluate", b) for b in (1, 20)]
    flat = {k: [] for k, _ in kinds}
    paced = {k: [] for k, _ in kinds}
    for _ in range(ROUNDS):
        app = App()
        try:
            flat["app"].append(app.stream(FLAT_LINES, 0))
            paced["app"].append(app.stream(PACED_LINES, PACED_RATE))
        finally:
            app.close()
        for label, batch in kinds[1:]:
            flat[label].append(bare_stream(FLAT_LINES, 0, batch))
            paced[label].append(bare_stream(PACED_LINES, PACED_RATE, batch))
    print(f"agent stream, {FLAT_LINES} lines flat out (messages/s), {ROUNDS} rounds:")
    for label, _ in kinds:
        per = [r["n"] / r["evals"] for r in flat[label] if r.get("evals")]
        print(f"  {label:22} {spread([r['perS'] for r in flat[label]])}" +
              (f"   ({spread(per, '{:.1f}')} messages per evaluation)" if per else ""))
    print(f"agent stream, {PACED_LINES} lines at {PACED_RATE} lines/s, the page's lag (ms):")
    for label, _ in kinds:
        rs = paced[label]
        print(f"  {label:22} p50 {spread([max(0, r['p50']) for r in rs], '{:.1f}')}   "
              f"p99 {spread([max(0, r['p99']) for r in rs], '{:.1f}')}")
    sys.stdout.flush()

    app = App()
    try:
        first = app.session_start()
        page, plain = [], []
        for _ in range(RUNS):
            page.append(app.session_start())
            plain.append(plain_start())
    finally:
        app.close()
    print(f"execute_claude_code -> claude:session-started (ms), {RUNS} runs: app {spread(page, '{:.1f}')}"
          f"   plain spawn to first line {spread(plain, '{:.1f}')}   (first run, with the agent search: "
          f"{first:.0f})")


if __name__ == "__main__":
    main()
