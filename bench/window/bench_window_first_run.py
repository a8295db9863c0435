#!/usr/bin/env python3
"""The first agent run after a start of the application, next to the stand-in
agent started plainly, alternating rounds, median and [min-max]. Run by
scripts/bench.sh inside Xvfb and a D-Bus session; not part of the tests.

Each round starts the application twice on one fresh home, with the stand-in
agent (bench/window/stream_agent.cpp) first on its PATH as `claude`:

  first start   nothing saved yet: the start searches for the agent program,
                probes it (--version, --help) and asks npm for its prefix
  later start   the same home again: the saved path and the probes'
                remembered answers
  send          once the page has settled after its first paint (a user reads
                the page before sending), execute_claude_code from the page
                (window.__corvanta.invoke) -> claude:session-started in the
                page; the page's clock has a resolution of 1 ms
  baseline      the stand-in started plainly from here, spawn to its first
                line (the median of five starts per round)

Usage: bench_window_first_run.py APP BARE ROUNDS RUNS AGENT
(BARE and RUNS are not used; the arguments are those of bench_window_stream.py.)
"""
import json
import os
import shutil
import statistics
import sys
import time
import uuid

from bench_window import Driver, fresh_env, spread, wait_ready
from bench_window_stream import plain_start, settle

APP, AGENT = sys.argv[1], sys.argv[5]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3

FIRST_RUN = """
const done = arguments[arguments.length - 1];
const c = window.__corvanta, now = () => performance.timeOrigin + performance.now();
(async () => {
  let started = null, t0 = null;
  const ended = new Promise((resolve) => { c.listen('claude:session-ended', resolve); });
  await c.listen('claude:session-started', () => { started = now(); });
  t0 = now();
  await c.invoke('execute_claude_code', %s);
  await ended;
  return started - t0;
})().then((ms) => done({ms}), (e) => done({error: String(e)}));
"""


def one_start(home, env, workspace, folder):
    """Starts the application on home, sends the first run once the page has
    settled, and answers invoke -> session-started (ms)."""
    d = Driver(env)
    try:
        d.start(APP)
        d.req("POST", f"/session/{d.sid}/timeouts", {"script": 300000})
        wait_ready(d)
        settle(d.proc.pid)
        args = json.dumps({"workspaceId": workspace, "projectPath": folder, "prompt": "lines=0 rate=0"})
        r = d.run(FIRST_RUN % args, asynchronous=True)
        if "error" in r:
            raise RuntimeError("the run failed: " + r["error"])
        return r["ms"]
    finally:
        d.close()


def main():
    first, later, plain = [], [], []
    for _ in range(ROUNDS):
        home, env = fresh_env()
        try:
            os.makedirs(home + "/bin")
            shutil.copy(AGENT, home + "/bin/claude")
            env["PATH"] = home + "/bin:" + env.get("PATH", "/usr/bin:/bin")
            workspace = str(uuid.uuid4())
            folder = f"{home}/.local/share/com.corvanta/workspaces/blender/{workspace}"
            os.makedirs(folder)
            first.append(one_start(home, env, workspace, folder))
            plain.append(statistics.median(plain_start() for _ in range(5)))
            later.append(one_start(home, env, workspace, folder))
        finally:
            shutil.rmtree(home, ignore_errors=True)
    base = statistics.median(plain)
    print(f"first run after start, execute_claude_code -> claude:session-started (ms), {ROUNDS} rounds:")
    print(f"  first start            {spread(first, '{:.1f}')}   ({statistics.median(first) / base:.1f}x the baseline)")
    print(f"  later start            {spread(later, '{:.1f}')}   ({statistics.median(later) / base:.1f}x the baseline)")
    print(f"  plain spawn to first line {spread(plain, '{:.1f}')}   (goal: a first run <= 50 ms)")


if __name__ == "__main__":
    main()
