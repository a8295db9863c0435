#!/usr/bin/env python3
"""Real-window figures of the built application next to a bare WebKitGTK
window (bench/window/bare_webview.cpp), alternating runs, median and [min-max].
Run by scripts/bench.sh inside Xvfb and a D-Bus session; not part of the tests.

  first paint  launch -> the page's first-contentful-paint entry (wall clock);
               both started by WebKitWebDriver (--automation), each making its
               window when the driver asks; the bare window on a static page
               and on the built pages (dist/, without the core behind them);
               for the application also launch -> usable (its first screen's
               button is on the page)
  memory       PSS (and RSS) summed over the process tree after IDLE seconds,
               both started plainly
  round trip   a trivial async and a sync command from the page (through
               window.__corvanta) vs a bare message handler with a reply
  stream       the bare window taking lines one evaluate each / 20 each,
               flat out and at 500 lines/s (the page's lag p50/p99)

Usage: bench_window.py APP BARE ROUNDS IDLE_SECONDS
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

APP, BARE = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
IDLE = float(sys.argv[4]) if len(sys.argv) > 4 else 5


def now_ms():
    return time.time() * 1000


def fresh_env():
    """An isolated home, so that no user's data or settings are read."""
    home = tempfile.mkdtemp(prefix="corvanta-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
               XDG_STATE_HOME=home + "/.local/state", NO_AT_BRIDGE="1")
    return home, env


def tree(root):
    """The pids of root and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def memory_kb(root):
    pss = rss = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss


def end(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Driver:
    """A WebKitWebDriver session of the application."""

    def __init__(self, env):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                self.req("GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        self.sid = None

    def req(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method, data=data,
                                   headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(r, timeout=120).read())["value"]

    def start(self, binary=None, name="Corvanta", args=()):
        caps = {"capabilities": {"alwaysMatch": {"browserName": name, "webkitgtk:browserOptions": {
            "binary": binary or APP, "args": ["--automation", *args]}}}}
        self.sid = self.req("POST", "/session", caps)["sessionId"]

    def run(self, script, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.req("POST", f"/session/{self.sid}/execute/{kind}", {"script": script, "args": []})

    def close(self):
        # The browser the driver started must be gone before the next start:
        # a second instance on the same session bus would hand its start to
        # this one and never open a window.
        launched = [p for p in tree(self.proc.pid) if p != self.proc.pid]
        try:
            if self.sid:
                self.req("DELETE", f"/session/{self.sid}")
        except OSError:
            pass
        end(self.proc)
        for pid in launched:
            for _ in range(100):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        if f.read().rsplit(") ", 1)[1][0] == "Z":
                            break
                except OSError:
                    break
                time.sleep(0.05)
            else:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass


FCP = ("const e = performance.getEntriesByType('paint').find(x => x.name === 'first-contentful-paint');"
       "return e ? performance.timeOrigin + e.startTime : null;")


USABLE = "return [...document.querySelectorAll('button')].some(b => b.offsetParent !== null);"


def first_paint(binary, name, usable=False, args=()):
    """Launch to first contentful paint (and to a usable first screen), ms."""
    home, env = fresh_env()
    d = Driver(env)
    try:
        t0 = now_ms()
        d.start(binary, name, args)
        paint = ready = None
        for _ in range(2000):
            paint = paint or d.run(FCP)
            if paint and (not usable or d.run(USABLE)):
                ready = now_ms()
                break
            time.sleep(0.005)
        return (paint - t0 if paint else None), (ready - t0 if ready else None)
    finally:
        d.close()
        shutil.rmtree(home, ignore_errors=True)



def wait_ready(d):
    """Until the application's page is loaded and has its bridge (after a
    reload: the new page, which lacks the old one's mark)."""
    for _ in range(400):
        try:
            if d.run("return !window.__beforeReload && typeof window.__corvanta === 'object'"
                     " && document.readyState === 'complete';"):
                return
        except OSError:  # the driver may answer an error while the page changes
            pass
        time.sleep(0.05)
    raise RuntimeError("the application's page did not come up")


def reload(d):
    """Loads the page again and waits for the new one: a look made sooner
    could still see the old page."""
    d.run("window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;")
    wait_ready(d)


def page(d, body):
    """Runs an async body in the page; its value (or the error) comes back."""
    script = ("const done = arguments[arguments.length - 1];"
              "(async () => { %s })().then(done, (e) => done({error: String(e)}));") % body
    r = d.run(script, asynchronous=True)
    if isinstance(r, dict) and "error" in r:
        raise RuntimeError(r["error"])
    return r


def bare(args, until="result"):
    """Runs the bare window until a line starting with `until`; its output."""
    home, env = fresh_env()
    t0 = now_ms()
    p = subprocess.Popen([BARE] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    out = {}
    try:
        for line in p.stdout:
            key, _, value = line.strip().partition(" ")
            out[key] = value
            if key == until:
                break
        return t0, out
    finally:
        end(p)
        shutil.rmtree(home, ignore_errors=True)


def idle_memory(cmd):
    home, env = fresh_env()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(IDLE)
        return memory_kb(p.pid)
    finally:
        end(p)
        shutil.rmtree(home, ignore_errors=True)


def app_round_trip(command, calls):
    home, env = fresh_env()
    d = Driver(env)
    try:
        d.start()
        for _ in range(400):
            if d.run("return typeof window.__corvanta === 'object' && !!performance.getEntriesByType('paint').length;"):
                break
            time.sleep(0.05)
        script = ("const done = arguments[arguments.length - 1];"
                  "(async () => { const n = %d, d = []; const t0 = performance.now(); let last;"
                  " for (let i = 0; i < n; ++i) { const a = performance.now();"
                  "  try { last = await window.__corvanta.invoke(%s, {}); } catch (e) { last = 'error: ' + e; }"
                  "  d.push(performance.now() - a); }"
                  " const all = performance.now() - t0; d.sort((x, y) => x - y);"
                  " done({rt_p50: d[Math.floor(n / 2)], rt_p99: d[Math.min(n - 1, Math.floor(n * 0.99))],"
                  "  rt_per_s: n / all * 1000, last: JSON.stringify(last).slice(0, 80)}); })();"
                  ) % (calls, json.dumps(command))
        return d.run(script, asynchronous=True)
    finally:
        d.close()
        shutil.rmtree(home, ignore_errors=True)


def spread(values, fmt="{:,.0f}"):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]"


def main():
    # The built pages as the application embeds them, for the bare window
    # showing the same pages (without the core behind them).
    dist = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist")
    app_paint, app_ready, bare_paint, pages_paint, app_mem, bare_mem = [], [], [], [], [], []
    for _ in range(ROUNDS):
        paint, ready = first_paint(APP, "Corvanta", usable=True)
        app_paint.append(paint)
        app_ready.append(ready)
        bare_paint.append(first_paint(BARE, "Bare")[0])
        pages_paint.append(first_paint(BARE, "Bare", args=("--dist", dist))[0])
    for _ in range(ROUNDS):
        app_mem.append(idle_memory([APP]))
        bare_mem.append(idle_memory([BARE]))
    print(f"first paint (ms)       app {spread(app_paint)}   bare {spread(bare_paint)}   ratio "
          f"{statistics.median([p for p in app_paint if p]) / statistics.median(bare_paint):.2f}")
    print(f"first paint, bare window showing the built pages (ms) {spread(pages_paint)}   app ratio "
          f"{statistics.median([p for p in app_paint if p]) / statistics.median([p for p in pages_paint if p]):.2f}")
    print(f"usable (ms)            app {spread(app_ready)}   ratio to bare first paint "
          f"{statistics.median([p for p in app_ready if p]) / statistics.median(bare_paint):.2f}")
    app_pss, bare_pss = [m[0] / 1024 for m in app_mem], [m[0] / 1024 for m in bare_mem]
    app_rss, bare_rss = [m[1] / 1024 for m in app_mem], [m[1] / 1024 for m in bare_mem]
    print(f"idle PSS after {IDLE:g} s (MB) app {spread(app_pss)}   bare {spread(bare_pss)}   ratio "
          f"{statistics.median(app_pss) / statistics.median(bare_pss):.2f}")
    print(f"idle RSS sum (MB)      app {spread(app_rss)}   bare {spread(bare_rss)}   ratio "
          f"{statistics.median(app_rss) / statistics.median(bare_rss):.2f}")
    sys.stdout.flush()

    calls = 2000
    for command in ("get_current_claude_mode", "get_api_base_url"):
        r = app_round_trip(command, calls)
        print(f"round trip {command}: p50 {r['rt_p50']:.2f} ms, p99 {r['rt_p99']:.2f} ms, "
              f"{r['rt_per_s']:,.0f} calls/s (answer {r['last']})")
    _, out = bare(["--roundtrip", str(calls)], "result")
    r = json.loads(out["result"])
    print(f"round trip bare handler: p50 {r['rt_p50']:.2f} ms, p99 {r['rt_p99']:.2f} ms, "
          f"{r['rt_per_s']:,.0f} calls/s")
    sys.stdout.flush()

    for lines, rate in ((20000, 0), (2500, 500)):
        for batch in (1, 20):
            _, out = bare(["--stream", str(lines), str(rate), str(batch)], "lines_per_s")
            r = json.loads(out["result"])
            label = "flat out" if rate == 0 else f"{rate} lines/s"
            print(f"bare stream {label}, {batch} per evaluate: {float(out['lines_per_s']):,.0f} lines/s, "
                  f"lag p50 {max(0, r['p50']):.1f} ms, p99 {max(0, r['p99']):.1f} ms")


if __name__ == "__main__":
    main()
