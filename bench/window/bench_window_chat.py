#!/usr/bin/env python3
"""The builder chat drawing a long agent run, in the application's own window,
next to a minimal chat page in the bare WebKitGTK window
(bench/window/chat_page.html in bench/window/bare_webview.cpp --chat), alternating
rounds, median and [min-max]. Run by scripts/bench.sh inside Xvfb and a D-Bus
session; not part of the tests.

The application is signed in (a token set in a keyring of the run's own), in
BYOK mode, with the stand-in agent (bench/window/stream_agent.cpp) as its agent
program; a request typed into the chat and sent starts the run. Both pages are
measured by bench/window/chat_meter.js: messages/s from the first line's send
(which the stand-in also writes to a file, for a run that shows no line before
its conclusion) to the first frame that shows the conclusion, frames/s and the longest gap
between frames in the run, the drawn lag (a line's send to the frame that
first shows it) p50/p99, and the web process's memory growth (highest RSS in
the run less its RSS at the start).

  install  FLAT[0] lines flat out as the first run after installing: a first
           start in a fresh home, no shader of the engine's software renderer
           compiled yet (once, before the rounds)
  first    FLAT[0] lines flat out as the first run of a later start: fresh
           data, the engine's caches those of the install's start, as a
           user's later starts have them (the minimal page's homes get the
           same caches)
  flat     FLAT lines flat out (each size given), after that first run
  paced    PACED lines at RATE lines/s

Usage: bench_window_chat.py APP BARE AGENT ROUNDS [FLAT sizes (10000,100000)]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error

APP, BARE, AGENT = sys.argv[1], sys.argv[2], sys.argv[3]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
FLAT = [int(x) for x in (sys.argv[5] if len(sys.argv) > 5 else "10000,100000").split(",")]
sys.argv = sys.argv[:3]  # bench_window reads its own arguments: APP and BARE only here

from bench_window import Driver, end, fresh_env, reload, spread, tree  # noqa: E402
from bench_window_stream import settle  # noqa: E402
PACED, RATE = 2500, 500
HERE = os.path.dirname(os.path.abspath(__file__))
# The engine's caches (compiled shaders of its software renderer, compiled
# scripts) of a first start, given to every later start in the rounds as a
# user's later starts have them; None until that first start is over.
CACHE = None


def warm_env():
    home, env = fresh_env()
    if CACHE:
        shutil.copytree(CACHE, home + "/.cache", dirs_exist_ok=True)
    return home, env
METER = open(os.path.join(HERE, "chat_meter.js")).read()
PAGE = open(os.path.join(HERE, "chat_page.html")).read()
CONCLUSION = "Stand-in run done."


def web_process(root):
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    return pid
        except OSError:
            pass
    return None


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Peak:
    """The highest RSS of one process while it runs, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.start, self.peak = pid, rss_kb(pid), 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kb(self.pid))
            time.sleep(0.02)

    def growth_mb(self):
        self.stop.set()
        self.thread.join()
        return max(0, self.peak - self.start) / 1024


class Keyring:
    """A secrets daemon of this run's own on the session bus, for the sign-in."""

    def __init__(self):
        self.home, env = fresh_env()
        before = set(self.daemons())
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=env,
                       input=b"bench-password\n", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.pids = [p for p in self.daemons() if p not in before]

    def daemons(self):
        out = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/comm") as f:
                        if f.read().strip() == "gnome-keyring-d":
                            out.append(int(entry))
                except OSError:
                    pass
        return out

    def close(self):
        for pid in self.pids:
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


def click(name):
    return ("const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === %s);"
            "if (b) b.click(); return !!b;" % json.dumps(name))


class App:
    """The application signed in, in BYOK mode, on the builder chat of a new tool."""

    def __init__(self):
        self.home, env = warm_env()
        os.makedirs(self.home + "/bin")
        shutil.copy(AGENT, self.home + "/bin/claude")
        env["PATH"] = self.home + "/bin:" + env.get("PATH", "/usr/bin:/bin")
        env["ANTHROPIC_API_KEY"] = "bench-key-not-used"
        env["API_BASE_URL"] = "http://127.0.0.1:9"  # nothing answers: no service is reached
        self.first_line = self.home + "/first-line-ms"
        env["STREAM_AGENT_FIRST_LINE"] = self.first_line
        data = self.home + "/.local/share/com.corvanta"
        os.makedirs(data)
        with open(data + "/.corvanta-store.json", "w") as f:
            json.dump({"settings": {"analytics": False, "claudeMode": "byok",
                                    "claudeBinaryPath": self.home + "/bin/claude"}}, f)
        self.d = Driver(env)
        try:
            self.d.start()
            self.d.req("POST", f"/session/{self.d.sid}/timeouts", {"script": 600000})
            self.wait("return !!document.querySelector('#root button');")
            tokens = json.dumps({"access_token": "bench-access", "refresh_token": "r", "expires_in": 3600})
            r = self.d.run("const done = arguments[arguments.length - 1];"
                           "window.__corvanta.invoke('plugin:credentials|set', {value: %s})"
                           ".then(() => done(true), (e) => done(String(e)));" % json.dumps(tokens), asynchronous=True)
            if r is not True:
                raise RuntimeError("sign-in failed: " + str(r))
            reload(self.d)
            self.wait(click("Generate"))
            self.wait(click("Blender"))
            self.wait("return document.querySelector('[data-testid=chat-title]')?.textContent === 'New Blender Tool';")
            # Run by the driver: the page's policy admits no inline script.
            if not self.d.run(METER + "; return !!window.__chatMeter;"):
                raise RuntimeError("the chat meter did not install")
            settle(self.d.proc.pid)
            self.web = web_process(self.d.proc.pid)
        except Exception:
            self.close()
            raise

    def wait(self, script, limit_s=60):
        deadline = time.time() + limit_s
        while time.time() < deadline:
            try:
                if self.d.run(script):
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("the page never got there: " + script)

    def run(self, lines, rate):
        # The previous run has ended: the composer takes a request again.
        self.wait("return document.querySelector('button[title=\"Attach images\"]')?.disabled === false;")
        if os.path.exists(self.first_line):
            os.unlink(self.first_line)
        peak = Peak(self.web)
        prompt = f"lines={lines} rate={rate} conclusion=1"
        print(f"  (app: {lines} lines at {rate or 'flat out'})", file=sys.stderr, flush=True)
        try:
            r = self.script("""
const done = arguments[arguments.length - 1];
const area = document.querySelector('[data-testid=chat-input]');
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, %s);
area.dispatchEvent(new Event('input', { bubbles: true }));
__chatMeter.onEnd = done;
__chatMeter.start(%d, %s);
requestAnimationFrame(() => { %s });
""" % (json.dumps(prompt), lines, json.dumps(CONCLUSION), click("Send")))
        finally:
            r_mb = peak.growth_mb()
        r["mb"] = r_mb
        if r["drawn"] == 0 and os.path.exists(self.first_line):
            # No line was shown before the conclusion: the run counts from its
            # first line's send, as the minimal page's does, not from the click.
            with open(self.first_line) as f:
                r["ms"] = r["endedAt"] - float(f.read())
            r["perS"] = lines / r["ms"] * 1000 if r["ms"] > 0 else 0
        return r

    def script(self, body):
        try:
            return self.d.run(body, asynchronous=True)
        except urllib.error.HTTPError as e:
            raise RuntimeError("the page's script failed: " + e.read().decode(errors="replace")[:500]) from None

    def close(self):
        self.d.close()
        shutil.rmtree(self.home, ignore_errors=True)


def bare_run(lines, rate):
    home, env = warm_env()
    page = os.path.join(home, "chat.html")
    with open(page, "w") as f:
        f.write(PAGE.replace("</body>", "<script>" + METER + "</script></body>"))
    p = subprocess.Popen([BARE, "--page", page, "--chat", str(lines), str(rate)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    peak, out = None, None
    try:
        for line in p.stdout:
            key, _, value = line.strip().partition(" ")
            if key == "stream_start_ms":
                peak = Peak(web_process(p.pid))
            elif key == "result":
                out = json.loads(value)
                break
        out["mb"] = peak.growth_mb() if peak else 0
        return out
    finally:
        end(p)
        shutil.rmtree(home, ignore_errors=True)


def row(label, rs):
    return (f"  {label:22} {spread([r['perS'] for r in rs])} msg/s   {spread([r['fps'] for r in rs], '{:.1f}')} frames/s"
            f"   longest gap {spread([r['gap'] for r in rs])} ms   drawn lag p50 {spread([r['p50'] for r in rs])}"
            f" p99 {spread([r['p99'] for r in rs])} ms   web memory +{spread([r['mb'] for r in rs])} MB")


def main():
    load = os.getloadavg()[0]
    keyring = Keyring()
    global CACHE
    first = ("first", FLAT[0], 0)
    cases = [first] + [("", n, 0) for n in FLAT] + [("", PACED, RATE)]
    got = {c: {"app": [], "bare": []} for c in cases}
    cache = tempfile.mkdtemp(prefix="corvanta-bench-cache-")
    try:
        # The first start after installing: nothing compiled yet. Once, and
        # its caches are what the later starts begin with.
        app = App()
        try:
            installed = app.run(FLAT[0], 0)
            shutil.copytree(app.home + "/.cache", cache, dirs_exist_ok=True)
        finally:
            app.close()
        installed_bare = bare_run(FLAT[0], 0)
        CACHE = cache
        for _ in range(ROUNDS):
            app = App()
            try:
                for c in cases:
                    try:
                        got[c]["app"].append(app.run(*c[1:]))
                    except RuntimeError as e:  # one failed run is reported, the others still count
                        print(f"  (app run of {c[0]} lines failed: {e})", file=sys.stderr, flush=True)
            finally:
                app.close()
            for c in cases:
                if c is not first:
                    got[c]["bare"].append(bare_run(*c[1:]))
            got[first]["bare"].append(got[("", FLAT[0], 0)]["bare"][-1])  # the same fresh page
    finally:
        keyring.close()
        shutil.rmtree(cache, ignore_errors=True)
    print(f"(machine load, 1 min: {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end)")
    print(f"chat, {FLAT[0]:,} lines flat out, the first run after installing (the engine's caches empty; once):")
    print(f"  app {installed['perS']:,.0f} msg/s   minimal chat page {installed_bare['perS']:,.0f} msg/s"
          f"   ratio {installed['perS'] / installed_bare['perS'] if installed_bare['perS'] else 0:.2f}x")
    for (which, lines, rate), rs in got.items():
        print(f"chat, {lines:,} lines " + (f"at {rate} lines/s" if rate else "flat out") +
              (", the first run of a later start" if which else "") + ", until the conclusion is drawn:")
        for label, key in (("app", "app"), ("minimal chat page", "bare")):
            short = [r for r in rs[key] if r["drawn"] < r["lines"]]
            print(row(label, rs[key]) + (f"   (lines shown live: at least {min(r['drawn'] for r in short):,})" if short else ""))
        a, b = rs["app"], rs["bare"]
        if not a or not b:
            continue
        ratio = lambda k: spread([x[k] / y[k] for x, y in zip(a, b) if y[k]], "{:.2f}")
        print(f"  {'ratio app/minimal':22} {ratio('perS')}x msg/s   {ratio('fps')}x frames/s   "
              f"p99 lag {ratio('p99')}x   memory {ratio('mb')}x")


if __name__ == "__main__":
    main()
