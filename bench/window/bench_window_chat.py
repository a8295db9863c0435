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
  wait     WAIT lines, one a second: a run in which the agent mostly
           thinks, and what stays on screen meanwhile (the spinner) costs
           per second

Beside the rates, the CPU time each run cost (utime + stime from
/proc/<pid>/stat, before and after the run): the web process's and the core's
(the application's own process; for the minimal page the bare window's, which
sends the lines) per 1,000 messages, and the web process's per drawn frame.
These do not depend on how busy the machine is, where the rates do. For the
application also the send: the Send click to claude:session-started in the
page (page clock, 1 ms); and, each round, MANAGED short runs of the same
start in Managed mode, whose run command carries the user's token and whose
core takes a Bedrock token from a loopback stand-in of the cloud service
(asked for once, by the first run).

With --busy N (or BENCH_BUSY=N), N busy loops run beside the rounds, for the
figures of a machine that is building or rendering at the same time.

Usage: bench_window_chat.py APP BARE AGENT ROUNDS [FLAT sizes (10000,100000)] [--busy N]
"""
import datetime
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error

BUSY = int(os.environ.get("BENCH_BUSY", "0"))
if "--busy" in sys.argv:
    i = sys.argv.index("--busy")
    BUSY = int(sys.argv[i + 1])
    del sys.argv[i:i + 2]
APP, BARE, AGENT = sys.argv[1], sys.argv[2], sys.argv[3]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
FLAT = [int(x) for x in (sys.argv[5] if len(sys.argv) > 5 else "10000,100000").split(",")]
sys.argv = sys.argv[:3]  # bench_window reads its own arguments: APP and BARE only here
TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")

from bench_window import Driver, end, fresh_env, reload, spread, tree  # noqa: E402
from bench_window_stream import settle  # noqa: E402
PACED, RATE = 2500, 500
WAIT = 5
MANAGED = 4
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
# The Send click to the run's claude:session-started, on the page's clock.
SEND_METER = """
const done = arguments[arguments.length - 1];
window.__sendMeter = { clicked: null, started: null };
window.__corvanta.listen('claude:session-started', () => {
  if (__sendMeter.started === null) __sendMeter.started = performance.now();
}).then(() => done(true), (e) => done(String(e)));
"""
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


def cpu_ms(pid):
    """CPU time (user + system, ms) used so far by one process, all its threads."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * TICK_MS
    except (OSError, IndexError, ValueError):
        return 0.0


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class Cpu:
    """The CPU time of the web process and the core over one run."""

    def __init__(self, web, core):
        self.web, self.core = web, core
        self.start = (cpu_ms(web), cpu_ms(core))

    def into(self, r):
        r["web_ms"] = cpu_ms(self.web) - self.start[0]
        r["core_ms"] = cpu_ms(self.core) - self.start[1]
        return r


class Busy:
    """N busy loops (one process each) beside the measurement."""

    def __init__(self, n):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]

    def close(self):
        for p in self.procs:
            end(p)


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


class BedrockService:
    """A loopback stand-in of the cloud service's /bedrock-token, for Managed runs."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if self.path != "/bedrock-token":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=12)
            body = json.dumps({"token": "bench-bedrock", "region": "us-east-1", "expiresInSeconds": 43200,
                               "expiresAt": expires.strftime("%Y-%m-%dT%H:%M:%SZ")}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST

        def log_message(self, *args):
            pass

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class App:
    """The application signed in, in BYOK mode (or Managed, against service),
    on the builder chat of a new tool."""

    def __init__(self, service=None):
        self.home, env = warm_env()
        os.makedirs(self.home + "/bin")
        shutil.copy(AGENT, self.home + "/bin/claude")
        env["PATH"] = self.home + "/bin:" + env.get("PATH", "/usr/bin:/bin")
        env["ANTHROPIC_API_KEY"] = "bench-key-not-used"
        # Without a service nothing answers: no service is reached.
        env["API_BASE_URL"] = service.url if service else "http://127.0.0.1:9"
        self.first_line = self.home + "/first-line-ms"
        env["STREAM_AGENT_FIRST_LINE"] = self.first_line
        data = self.home + "/.local/share/com.corvanta"
        os.makedirs(data)
        with open(data + "/.corvanta-store.json", "w") as f:
            json.dump({"settings": {"analytics": False, "claudeMode": "managed" if service else "byok",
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
            self.core = parent_of(self.web)  # the application's own process
            if not self.d.run(SEND_METER + "; return !!window.__sendMeter;", asynchronous=True):
                raise RuntimeError("the send meter did not install")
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
        cpu = Cpu(self.web, self.core)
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
requestAnimationFrame(() => { __sendMeter.clicked = performance.now(); __sendMeter.started = null; %s });
""" % (json.dumps(prompt), lines, json.dumps(CONCLUSION), click("Send")))
        finally:
            r_mb = peak.growth_mb()
        cpu.into(r)
        r["mb"] = r_mb
        r["send"] = self.d.run("const m = window.__sendMeter; return m.started === null ? null : m.started - m.clicked;")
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
    peak, out, cpu = None, None, None
    try:
        for line in p.stdout:
            key, _, value = line.strip().partition(" ")
            if key == "stream_start_ms":
                web = web_process(p.pid)
                peak = Peak(web)
                cpu = Cpu(web, p.pid)
            elif key == "result":
                out = json.loads(value)
                break
        if cpu:
            cpu.into(out)
        out["mb"] = peak.growth_mb() if peak else 0
        return out
    finally:
        end(p)
        shutil.rmtree(home, ignore_errors=True)


def per_k(r, key):
    return r[key] / r["lines"] * 1000 if r.get(key) is not None and r["lines"] else None


def per_frame(r):
    return r["web_ms"] / r["frames"] if r.get("web_ms") is not None and r["frames"] else None


def row(label, rs):
    return (f"  {label:22} CPU per 1,000 msg: web {spread([per_k(r, 'web_ms') for r in rs])} ms,"
            f" core {spread([per_k(r, 'core_ms') for r in rs])} ms;"
            f" web CPU per frame {spread([per_frame(r) for r in rs], '{:.1f}')} ms\n"
            f"  {'':22} {spread([r['perS'] for r in rs])} msg/s   {spread([r['fps'] for r in rs], '{:.1f}')} frames/s"
            f"   longest gap {spread([r['gap'] for r in rs])} ms   drawn lag p50 {spread([r['p50'] for r in rs])}"
            f" p99 {spread([r['p99'] for r in rs])} ms   web memory +{spread([r['mb'] for r in rs])} MB")


def ratios(a, b, f):
    out = []
    for x, y in zip(a, b):
        fx, fy = f(x), f(y)
        if fx is not None and fy:
            out.append(fx / fy)
    return spread(out, "{:.2f}")


def main():
    busy = Busy(BUSY)
    try:
        measure()
    finally:
        busy.close()


def measure():
    load = os.getloadavg()[0]
    keyring = Keyring()
    global CACHE
    first = ("first", FLAT[0], 0)
    waiting = ("wait", WAIT, 1)
    cases = [first] + [("", n, 0) for n in FLAT] + [("", PACED, RATE), waiting]
    got = {c: {"app": [], "bare": []} for c in cases}
    managed = {"first": [], "later": []}
    cache = tempfile.mkdtemp(prefix="corvanta-bench-cache-")
    service = BedrockService()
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
            app = App(service)
            try:
                for i in range(MANAGED):
                    try:
                        managed["later" if i else "first"].append(app.run(1, 0).get("send"))
                    except RuntimeError as e:
                        print(f"  (Managed run failed: {e})", file=sys.stderr, flush=True)
            finally:
                app.close()
    finally:
        service.close()
        keyring.close()
        shutil.rmtree(cache, ignore_errors=True)
    print(f"(busy loops beside it: {BUSY}; machine load, 1 min: {load:.1f} at the start,"
          f" {os.getloadavg()[0]:.1f} at the end; {os.cpu_count()} cores)")
    print(f"chat, {FLAT[0]:,} lines flat out, the first run after installing (the engine's caches empty; once):")
    print(f"  app {installed['perS']:,.0f} msg/s   minimal chat page {installed_bare['perS']:,.0f} msg/s"
          f"   ratio {installed['perS'] / installed_bare['perS'] if installed_bare['perS'] else 0:.2f}x")
    for (which, lines, rate), rs in got.items():
        if which == "wait":
            continue
        print(f"chat, {lines:,} lines " + (f"at {rate} lines/s" if rate else "flat out") +
              (", the first run of a later start" if which else "") + ", until the conclusion is drawn:")
        for label, key in (("app", "app"), ("minimal chat page", "bare")):
            short = [r for r in rs[key] if r["drawn"] < r["lines"]]
            print(row(label, rs[key]) + (f"   (lines shown live: at least {min(r['drawn'] for r in short):,})" if short else ""))
        a, b = rs["app"], rs["bare"]
        if not a or not b:
            continue
        ratio = lambda k: ratios(a, b, lambda r: r[k])
        print(f"  {'ratio app/minimal':22} CPU per msg: web {ratios(a, b, lambda r: per_k(r, 'web_ms'))}x,"
              f" core {ratios(a, b, lambda r: per_k(r, 'core_ms'))}x;"
              f" web CPU per frame {ratios(a, b, per_frame)}x\n"
              f"  {'':22} {ratio('perS')}x msg/s   {ratio('fps')}x frames/s   "
              f"p99 lag {ratio('p99')}x   memory {ratio('mb')}x")
    a, b = got[waiting]["app"], got[waiting]["bare"]
    per_s = lambda r, k: r[k] / r["ms"] * 1000 if r.get(k) is not None and r.get("ms") else None
    print(f"chat, a run that waits ({WAIT} lines, one a second), CPU per second of the run:")
    for label, rs in (("app", a), ("minimal chat page", b)):
        print(f"  {label:22} web {spread([per_s(r, 'web_ms') for r in rs])} ms, core {spread([per_s(r, 'core_ms') for r in rs])} ms")
    print(f"  {'ratio app/minimal':22} web {ratios(a, b, lambda r: per_s(r, 'web_ms'))}x,"
          f" core {ratios(a, b, lambda r: per_s(r, 'core_ms'))}x")
    firsts = [r["send"] for r in got[first]["app"] if r.get("send") is not None]
    laters = [r["send"] for c, rs in got.items() if c is not first for r in rs["app"] if r.get("send") is not None]
    sent = installed.get("send")
    print(f"send: Send click -> claude:session-started, first run of a start {spread(firsts, '{:.0f}')} ms,"
          f" later runs {spread(laters, '{:.0f}')} ms; after installing"
          f" {'-' if sent is None else f'{sent:.0f}'} ms (goal <= 20 ms)")
    print(f"send in Managed mode ({MANAGED} one-line runs a round): first run of a start"
          f" {spread(managed['first'], '{:.0f}')} ms, later runs {spread(managed['later'], '{:.0f}')} ms")


if __name__ == "__main__":
    main()
