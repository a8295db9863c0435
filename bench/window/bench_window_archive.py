#!/usr/bin/env python3
"""Real-window figures of tool archives and command round trips, each next to
its baseline measured in the same run (alternating rounds, median and
[min-max]). Run by scripts/bench.sh inside Xvfb and a D-Bus session; not part
of the tests.

  archive      a tool of each size in MB (random files and some text)
               packed with zip_tool_files and unpacked with extract_tool_zip
               from the page, through ui/shared/ipc.ts as the pages call them
               (the page keeps the Uint8Array and sends it back). Timed as a
               user waits: from the click on a button (the event's time) to
               the bytes in the page, and to the files on disk (the answer
               comes once the tool is in place); the call alone is shown too.
               Against `zip -6 -r` and `unzip` on the same files, from their
               start to their end. Peak memory per process during each call
               (VmHWM after a reset by clear_refs, less the resident size
               before it), and the programs' own peak (wait4's maxrss); the
               load average before and after, since load stretches the
               application's several processes more than one program.
  round trip   blocks of sequential awaited calls from the page (its clock is
               too coarse for one call): the per-call mean of each block, its
               median and p99 over the blocks, and calls/s; a trivial async
               command, a sync one and the bare window's message handler.

Usage: bench_window_archive.py APP BARE ROUNDS [MB,MB...]
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
APP, BARE = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SIZES = [int(x) for x in (sys.argv[4] if len(sys.argv) > 4 else "10,50").split(",") if x]
# bench_window reads APP and BARE from the same first two arguments, and
# figures of its own from the later ones, which are not its here.
sys.argv = sys.argv[:3]
from bench_window import Driver, bare, fresh_env, page, spread, tree, wait_ready  # noqa: E402
ROOT = os.path.dirname(os.path.dirname(HERE))

ASYNC_CMD = "get_workspace"     # an async body that only answers null (on the pool)
SYNC_CMD = "get_api_base_url"   # a sync body on the main thread
CALLS, BLOCK = 4000, 100


def ipc_script():
    """ui/shared/ipc.ts as plain JS, exposing its exports as window.__ipc, so
    that the page converts bytes with the very code the front end runs. It
    imports the generated contract (ui/shared/contract.ts), which comes along
    as the one module its require can find."""
    shared = os.path.join(ROOT, "ui", "shared")
    ts = os.path.join(ROOT, "ui", "node_modules", "typescript")

    def transpiled(name):
        return subprocess.run(
            ["node", "-e",
             "const ts = require(process.argv[1]); const fs = require('fs');"
             "process.stdout.write(ts.transpileModule(fs.readFileSync(process.argv[2], 'utf8'), {compilerOptions:"
             " {module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020}}).outputText);",
             ts, os.path.join(shared, name)],
            check=True, capture_output=True, text=True).stdout

    return ("(function () {"
            " var contract = (function () { var exports = {}; %s\n return exports; })();"
            " var require = (name) => { if (name === './contract') return contract; throw new Error('no module ' + name); };"
            " var exports = {}; %s\n window.__ipc = exports; })(); return true;"
            % (transpiled("contract.ts"), transpiled("ipc.ts")))


def make_tool_files(folder, megabytes):
    """Incompressible random files (95%) plus source-like text (5%)."""
    rng = random.Random(7)
    total = megabytes * 1000 * 1000
    text_bytes = total // 20
    blob = 4 * 1000 * 1000
    os.makedirs(os.path.join(folder, "assets"))
    os.makedirs(os.path.join(folder, "src", "ops"))
    left, i = total - text_bytes, 0
    while left > 0:
        n = min(blob, left)
        with open(os.path.join(folder, "assets", f"mesh_{i:02}.bin"), "wb") as f:
            f.write(os.urandom(n))
        left -= n
        i += 1
    words = ["bpy", "context", "object", "mesh", "vertex", "scale", "def", "return", "self", "import",
             "for", "in", "range", "if", "else", "modifier", "location", "rotation", "# note:", "0.5"]
    left, i = text_bytes, 0
    while left > 0:
        lines = []
        size = 0
        while size < min(50000, left):
            line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + "\n"
            lines.append(line)
            size += len(line)
        with open(os.path.join(folder, "src", "ops" if i % 2 else "", f"part_{i:03}.py"), "w") as f:
            f.write("".join(lines))
        left -= size
        i += 1


def same_files(a, b, skip=("metadata.json",)):
    """True when both folders hold the same files with the same bytes."""
    def listing(root):
        out = {}
        for d, _, names in os.walk(root):
            for n in names:
                rel = os.path.relpath(os.path.join(d, n), root)
                if rel not in skip:
                    out[rel] = os.path.join(d, n)
        return out
    la, lb = listing(a), listing(b)
    if la.keys() != lb.keys():
        return False
    for rel, path in la.items():
        with open(path, "rb") as f, open(lb[rel], "rb") as g:
            if f.read() != g.read():
                return False
    return True


def processes(root):
    """The application's pid and its WebKit web processes' pids."""
    app, web = None, []
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm == os.path.basename(APP)[:15]:
            app = pid
        elif comm.startswith("WebKitWebProces"):
            web.append(pid)
    return app, web


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pids):
    """Resets each process's peak resident size to its current one; answers
    the resident sizes before the call."""
    idle = {}
    for pid in pids:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        idle[pid] = status_kb(pid, "VmRSS")
    return idle


def peak_growth(idle):
    return {pid: status_kb(pid, "VmHWM") - kb for pid, kb in idle.items()}


# A button over the page that starts one archive call on a click; its
# result (times from the click's event) waits in window.__result.
BUTTON_JS = """
const b = document.createElement('button');
b.id = '__bench'; b.textContent = 'bench';
b.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:80px;z-index:2147483647';
b.onclick = (ev) => {
  const clicked = ev.timeStamp, job = window.__job;
  window.__result = (async () => {
    const t = performance.now();
    const answer = await job();
    const now = performance.now();
    return {ms: now - clicked, call_ms: now - t, answer};
  })().catch((e) => ({error: String(e)}));
};
document.body.appendChild(b);
return true;
"""


def click_job(d, job_js):
    """Clicks the bench button to run job_js (an async function's body) and
    answers its result."""
    d.run("window.__job = async () => { %s }; window.__result = null; return true;" % job_js)
    el = d.req("POST", f"/session/{d.sid}/element", {"using": "css selector", "value": "#__bench"})
    d.req("POST", f"/session/{d.sid}/element/{list(el.values())[0]}/click", {})
    r = page(d, "while (!window.__result) await new Promise((r) => setTimeout(r, 5)); return await window.__result;")
    if "error" in r:
        raise RuntimeError(r["error"])
    return r


def app_archive_round(template):
    home, env = fresh_env()
    d = Driver(env)
    try:
        d.start()
        d.req("POST", f"/session/{d.sid}/timeouts", {"script": 600000})
        wait_ready(d)
        d.run(ipc_script())
        d.run(BUTTON_JS)
        made = page(d, "const w = await __ipc.invoke('create_tool_workspace', {softwareType: 'blender'});"
                       " return {id: w.id, path: await __ipc.invoke('get_workspace_path', {workspaceId: w.id})};")
        shutil.copytree(template, made["path"], dirs_exist_ok=True)
        app, web = processes(d.proc.pid)
        pids = [app] + web

        idle = reset_peak(pids)
        z = click_job(d, "window.__zip = await __ipc.invoke('zip_tool_files', {toolId: %s});"
                         " return {size: __zip.length, kind: __zip.constructor.name};" % json.dumps(made["id"]))
        zip_peak = peak_growth(idle)
        if z["answer"]["kind"] != "Uint8Array":
            raise RuntimeError("zip_tool_files answered a " + z["answer"]["kind"])

        idle = reset_peak(pids)
        x = click_job(d, "return await __ipc.invoke('extract_tool_zip', {zipData: __zip, softwareType: 'blender',"
                         " toolName: 'Bench copy'});")
        unzip_peak = peak_growth(idle)
        copy = page(d, "return await __ipc.invoke('get_workspace_path', {workspaceId: %s});" % json.dumps(x["answer"]))
        if not same_files(template, copy):
            raise RuntimeError("the unpacked tool differs from the packed one")
        return {"zip_ms": z["ms"], "unzip_ms": x["ms"], "zip_call_ms": z["call_ms"], "unzip_call_ms": x["call_ms"],
                "size": z["answer"]["size"], "zip_peak": zip_peak, "unzip_peak": unzip_peak, "app": app, "web": web}
    finally:
        d.close()
        shutil.rmtree(home, ignore_errors=True)


def timed(argv, cwd=None):
    """Runs a program; its wall time (ms) and peak resident size (kB), the
    latter as GNU time reports it (a child's own maxrss would count the
    Python image it was forked from)."""
    fd, report = tempfile.mkstemp(prefix="corvanta-bench-time-")
    os.close(fd)
    try:
        t = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *argv], cwd=cwd, check=True)
        ms = (time.perf_counter() - t) * 1000
        with open(report) as f:
            kb = int(f.read().split()[-1])
        return ms, kb
    finally:
        os.unlink(report)


def tool_round(template):
    work = tempfile.mkdtemp(prefix="corvanta-bench-zip-")
    try:
        archive = os.path.join(work, "tool.zip")
        zip_ms, zip_kb = timed(["zip", "-6", "-q", "-r", archive, "."], cwd=template)
        out = os.path.join(work, "out")
        unzip_ms, unzip_kb = timed(["unzip", "-q", archive, "-d", out])
        if not same_files(template, out):
            raise RuntimeError("unzip gave other files")
        return {"zip_ms": zip_ms, "unzip_ms": unzip_ms, "size": os.path.getsize(archive), "zip_kb": zip_kb,
                "unzip_kb": unzip_kb}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def ratio(a, b):
    a, b = [v for v in a if v is not None], [v for v in b if v is not None]
    return statistics.median(a) / statistics.median(b) if a and b else float("nan")


def archive_figures(mb):
    template = tempfile.mkdtemp(prefix="corvanta-bench-tool-")
    load_before = os.getloadavg()[0]
    try:
        make_tool_files(template, mb)
        app, tool = [], []
        for i in range(ROUNDS):
            # Alternating which goes first, so that neither always finds the
            # files warmer in the page cache.
            if i % 2:
                tool.append(tool_round(template))
                app.append(app_archive_round(template))
            else:
                app.append(app_archive_round(template))
                tool.append(tool_round(template))
    finally:
        shutil.rmtree(template, ignore_errors=True)

    size = statistics.median(r["size"] for r in app)
    print(f"archive of a {mb} MB tool: {size / 1e6:.1f} MB from the app, "
          f"{statistics.median(r['size'] for r in tool) / 1e6:.1f} MB from zip -6 "
          f"(byte-for-byte round trip checked; load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after)")
    for key, name, prog in (("zip", "zip_tool_files", "zip -6"), ("unzip", "extract_tool_zip", "unzip")):
        a, b = [r[key + "_ms"] for r in app], [r[key + "_ms"] for r in tool]
        print(f"  {name:17} click to done (ms) {spread(a)}   {prog} {spread(b)}   ratio {ratio(a, b):.2f} "
              f"(goal <= 1.5); the call alone {spread([r[key + '_call_ms'] for r in app])}")
    for key, name, prog in (("zip", "zip_tool_files", "zip -6"), ("unzip", "extract_tool_zip", "unzip")):
        own = [r[key + "_kb"] * 1024 / r["size"] for r in tool]
        for label, pick in (("app process", lambda r: [r["app"]]), ("web process", lambda r: r["web"])):
            # The largest growth among the processes of that kind.
            mb_grown = [max(r[key + "_peak"][p] for p in pick(r)) * 1024 / 1e6 for r in app]
            times = [max(r[key + "_peak"][p] for p in pick(r)) * 1024 / r["size"] for r in app]
            print(f"  {name:17} peak growth, {label}: {spread(mb_grown, '{:,.0f}')} MB = "
                  f"{spread(times, '{:.2f}')} x the archive (goal <= 1)"
                  + (f"   {prog}'s whole peak {spread(own, '{:.2f}')} x" if label == "app process" else ""))
    sys.stdout.flush()


BLOCKS_JS = ("const n = %d, k = %d, m = []; const t0 = performance.now();"
             " for (let i = 0; i + k <= n; i += k) { const a = performance.now();"
             "  for (let j = 0; j < k; ++j) await window.__corvanta.invoke(%s, {});"
             "  m.push((performance.now() - a) / k); }"
             " const all = performance.now() - t0; m.sort((x, y) => x - y);"
             " return {blk_p50: m[Math.floor(m.length / 2)],"
             "  blk_p99: m[Math.min(m.length - 1, Math.floor(m.length * 0.99))], blocks: m.length,"
             "  rt_per_s: m.length * k / all * 1000};")


def bare_blocks():
    _, out = bare(["--roundtrip", str(CALLS), "--block", str(BLOCK)])
    return json.loads(out["result"]) if "result" in out else None


def round_trip_figures():
    home, env = fresh_env()
    d = Driver(env)
    results = {ASYNC_CMD: [], SYNC_CMD: [], "bare": []}
    try:
        d.start()
        d.req("POST", f"/session/{d.sid}/timeouts", {"script": 600000})
        wait_ready(d)
        # A first run warms both paths (pool threads, JIT) before measuring.
        for cmd in (ASYNC_CMD, SYNC_CMD):
            page(d, BLOCKS_JS % (BLOCK * 5, BLOCK, json.dumps(cmd)))
        for _ in range(ROUNDS):
            for cmd in (ASYNC_CMD, SYNC_CMD):
                results[cmd].append(page(d, BLOCKS_JS % (CALLS, BLOCK, json.dumps(cmd))))
            results["bare"].append(bare_blocks())
    finally:
        d.close()
        shutil.rmtree(home, ignore_errors=True)
    print(f"round trip from the page, blocks of {BLOCK} awaited calls, {CALLS} calls a round "
          f"(per-call mean of a block, ms):")
    for label, key in ((f"async {ASYNC_CMD}", ASYNC_CMD), (f"sync {SYNC_CMD}", SYNC_CMD),
                       ("bare message handler", "bare")):
        rs = [r for r in results[key] if r]
        goal = "   (goal: median <= 0.5 ms)" if key == ASYNC_CMD else ""
        print(f"  {label:26} median {spread([r['blk_p50'] for r in rs], '{:.3f}')}   "
              f"p99 {spread([r['blk_p99'] for r in rs], '{:.3f}')}   "
              f"calls/s {spread([r['rt_per_s'] for r in rs])}{goal}")
    sys.stdout.flush()


def main():
    for mb in SIZES:
        archive_figures(mb)
    round_trip_figures()


if __name__ == "__main__":
    main()
