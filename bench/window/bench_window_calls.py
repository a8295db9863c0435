#!/usr/bin/env python3
"""Calls from the application's page next to their baselines, alternating
rounds, median and [min-max]. Run by scripts/bench.sh inside Xvfb and a D-Bus
session; not part of the tests.

  round trips   CALLS async `get_workspace` calls from the page with 8 in
                flight (8 callers, each awaiting its call before the next),
                against the bare WebKitGTK window's message handler answering
                at once (bench/window/bare_webview.cpp --roundtrip --inflight)
  store update  UPDATES `plugin:store|update` calls from the page, one in
                flight, on a store file with 0 and with 1,000 entries in
                `toolStates`, against the plain syscalls of as many atomic
                saves of a file of the same size (bench/core/store_bench.cpp
                --plain)

Usage: bench_window_calls.py APP BARE STORE_BENCH ROUNDS
"""
import json
import os
import shutil
import subprocess
import sys

APP, BARE, STORE_BENCH = sys.argv[1], sys.argv[2], sys.argv[3]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
sys.argv = sys.argv[:3]  # bench_window reads its own arguments: APP and BARE only here

from bench_window import Driver, bare, fresh_env, page, spread, wait_ready  # noqa: E402
from bench_window_stream import settle  # noqa: E402

CALLS, INFLIGHT, UPDATES = 4000, 8, 200

IN_FLIGHT_JS = """
const n = %d, k = %d; let next = 0; const t0 = performance.now();
const worker = async () => { while (next < n) { next++; await window.__corvanta.invoke('get_workspace', {}); } };
await Promise.all(Array.from({length: k}, worker));
return {rt_per_s: n / (performance.now() - t0) * 1000};
"""

STORE_JS = """
const c = window.__corvanta, n = %d;
const rid = await c.invoke('plugin:store|load', {path: '.corvanta-store.json'});
const t0 = performance.now();
for (let i = 0; i < n; i++)
  await c.invoke('plugin:store|update', {rid, key: 'toolStates', entry: 'tool-' + (i %% 7), merge: {isEnabled: i %% 2 === 0}});
return {per_s: n / (performance.now() - t0) * 1000};
"""


def app_session(entries, body):
    home, env = fresh_env()
    data = home + "/.local/share/com.corvanta"
    os.makedirs(data)
    with open(data + "/.corvanta-store.json", "w") as f:
        json.dump({"toolStates": {f"tool-{i}": {"isEnabled": True} for i in range(entries)}}, f, indent=2)
    d = Driver(env)
    try:
        d.start()
        d.req("POST", f"/session/{d.sid}/timeouts", {"script": 600000})
        wait_ready(d)
        # The window's start-up work (its first calls, rendering) is over before the calls are timed.
        settle(d.proc.pid)
        return body(d)
    finally:
        d.close()
        shutil.rmtree(home, ignore_errors=True)


def bare_in_flight():
    _, out = bare(["--roundtrip", str(CALLS), "--inflight", str(INFLIGHT)])
    return json.loads(out["result"])["rt_per_s"] if "result" in out else 0


def plain_store(entries):
    out = subprocess.run([STORE_BENCH, "--plain", str(UPDATES), str(entries)], check=True, capture_output=True,
                         text=True).stdout
    return float(out.split()[1])


def main():
    load = os.getloadavg()[0]
    rt = {"app": [], "bare": []}
    store = {e: {"app": [], "plain": []} for e in (0, 1000)}

    def in_flight(d):
        page(d, IN_FLIGHT_JS % (CALLS // 4, INFLIGHT))  # warms the pool and the JIT
        return page(d, IN_FLIGHT_JS % (CALLS, INFLIGHT))["rt_per_s"]

    for _ in range(ROUNDS):
        rt["app"].append(app_session(0, in_flight))
        rt["bare"].append(bare_in_flight())
        for e in store:
            store[e]["app"].append(app_session(e, lambda d: page(d, STORE_JS % UPDATES)["per_s"]))
            store[e]["plain"].append(plain_store(e))
    print(f"(machine load, 1 min: {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end)")
    ratio = lambda a, b: spread([x / y for x, y in zip(a, b) if y], "{:.2f}")
    print(f"async round trips from the page, {INFLIGHT} in flight, {CALLS} calls (calls/s):")
    print(f"  app get_workspace          {spread(rt['app'])}   bare message handler {spread(rt['bare'])}"
          f"   ratio {ratio(rt['app'], rt['bare'])}x")
    print(f"store updates from the page, 1 in flight, {UPDATES} updates (updates/s):")
    for e, r in store.items():
        print(f"  {e:>5} entries              app {spread(r['app'], '{:.1f}')}   plain C {spread(r['plain'], '{:.1f}')}"
              f"   ratio {ratio(r['app'], r['plain'])}x")


if __name__ == "__main__":
    main()
