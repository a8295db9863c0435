#!/usr/bin/env python3
"""Two builds of the application side by side in the builder chat, rounds
alternated (old, new, then new, old, ...): the first run of a start, a later
run of 10,000 lines flat out and 2,500 lines at 500 lines/s, with the CPU per
1,000 messages of the web process and the core, the rates, the drawn lag, the
web memory and the Send click to claude:session-started. For telling what one
change gained; run inside Xvfb and a D-Bus session, not part of the tests.

Usage: bench_window_chat_ab.py OLD_APP NEW_APP BARE AGENT [ROUNDS (3)] [--busy N]
"""
import os
import shutil
import statistics
import sys
import tempfile

OLD, NEW, BARE, AGENT = sys.argv[1:5]
ROUNDS = int(sys.argv[5]) if len(sys.argv) > 5 and not sys.argv[5].startswith("--") else 3
BUSY = sys.argv[sys.argv.index("--busy") + 1] if "--busy" in sys.argv else "0"
# bench_window_chat reads its own arguments at import.
sys.argv = [sys.argv[0], NEW, BARE, AGENT, "1", "--busy", BUSY]
import bench_window_chat as chat  # noqa: E402
import bench_window  # noqa: E402

BUILDS = {"old": OLD, "new": NEW}
CASES = [("first", 10000, 0), ("flat", 10000, 0), ("paced", 2500, 500)]


def main():
    busy = chat.Busy(int(BUSY))
    keyring = chat.Keyring()
    caches = {name: tempfile.mkdtemp(prefix=f"corvanta-ab-cache-{name}-") for name in BUILDS}
    got = {name: {c[0]: [] for c in CASES} for name in BUILDS}
    load = os.getloadavg()[0]
    try:
        # One start of each build first, so that both begin with the engine's caches.
        for name, path in BUILDS.items():
            bench_window.APP = path
            app = chat.App()
            try:
                app.run(2000, 0)
                shutil.copytree(app.home + "/.cache", caches[name], dirs_exist_ok=True)
            finally:
                app.close()
        for r in range(ROUNDS):
            for name in ("old", "new") if r % 2 == 0 else ("new", "old"):
                bench_window.APP, chat.CACHE = BUILDS[name], caches[name]
                app = chat.App()
                try:
                    for which, lines, rate in CASES:
                        got[name][which].append(app.run(lines, rate))
                finally:
                    app.close()
    finally:
        keyring.close()
        busy.close()
        for c in caches.values():
            shutil.rmtree(c, ignore_errors=True)
    print(f"(busy loops beside it: {BUSY}; machine load, 1 min: {load:.1f} at the start,"
          f" {os.getloadavg()[0]:.1f} at the end; {ROUNDS} rounds)")
    for which, lines, rate in CASES:
        print(f"{which}: {lines:,} lines " + (f"at {rate} lines/s" if rate else "flat out"))
        for name in BUILDS:
            rs = got[name][which]
            med = lambda f: statistics.median([f(x) for x in rs if f(x) is not None] or [0])  # noqa: E731
            print(f"  {name}: CPU per 1,000 msg web {med(lambda x: x['web_ms'] / x['lines'] * 1000):,.0f} ms,"
                  f" core {med(lambda x: x['core_ms'] / x['lines'] * 1000):,.0f} ms;"
                  f" {med(lambda x: x['perS']):,.0f} msg/s, {med(lambda x: x['fps']):.1f} frames/s,"
                  f" longest gap {med(lambda x: x['gap']):.0f} ms, drawn lag p99 {med(lambda x: x['p99']):.0f} ms,"
                  f" web memory +{med(lambda x: x['mb']):.0f} MB; send {[None if x.get('send') is None else round(x['send']) for x in rs]} ms")


if __name__ == "__main__":
    main()
