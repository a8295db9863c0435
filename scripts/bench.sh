#!/usr/bin/env bash
# Cost figures of the core, each next to its baseline measured in the same run
# (alternating runs; median and [min-max]). Not part of the tests.
# Usage: scripts/bench.sh [tool counts (100,500,1000)] [archive sizes in MB (10,50)] [window rounds (5)] [stream rounds (3)]
#                        [chat lines flat out (10000,100000)]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then bash scripts/build.sh; fi
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}" --target perf_bench bare_webview stream_agent store_bench stream_line_bench corvanta >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
ARCHIVE_MB="${2:-10,50}"
"$BUILD_DIR/bench/perf_bench" "${1:-100,500,1000}" "${ARCHIVE_MB##*,}"
# The core's cost per agent output line on the reader's path, now and before.
echo "agent output lines in the core (load $(cut -d' ' -f1 /proc/loadavg)):"
"$BUILD_DIR/bench/stream_line_bench"
# Real-window figures: the application against a bare WebKitGTK window, in a
# virtual display and a session bus of their own.
echo "real window (Xvfb):"
xvfb-run -a dbus-run-session -- python3 bench/window/bench_window.py \
  "$PWD/$BUILD_DIR/corvanta" "$PWD/$BUILD_DIR/bench/bare_webview" "${3:-5}" 5
# Tool archives through the page and round trips timed in blocks, each next
# to its baseline (the zip and unzip programs, the bare window's handler).
echo "real window, archives and round trips (Xvfb):"
xvfb-run -a dbus-run-session -- python3 bench/window/bench_window_archive.py \
  "$PWD/$BUILD_DIR/corvanta" "$PWD/$BUILD_DIR/bench/bare_webview" "${3:-5}" "$ARCHIVE_MB"
echo "real window, the agent's output into the page (Xvfb):"
# The agent's output into the application's page, through its own run command.
xvfb-run -a dbus-run-session -- python3 bench/window/bench_window_stream.py \
  "$PWD/$BUILD_DIR/corvanta" "$PWD/$BUILD_DIR/bench/bare_webview" "${4:-3}" 20 "$PWD/$BUILD_DIR/bench/stream_agent"
echo "real window, the first agent run after a start (Xvfb):"
# A first start (the agent searched for and probed in the background) and a
# later one (the remembered answers), each next to the stand-in spawned plainly.
xvfb-run -a dbus-run-session -- python3 bench/window/bench_window_first_run.py \
  "$PWD/$BUILD_DIR/corvanta" "$PWD/$BUILD_DIR/bench/bare_webview" "${4:-3}" 20 "$PWD/$BUILD_DIR/bench/stream_agent"
# The builder chat drawing a run (flat out at each size, then at 500 lines/s)
# next to a minimal chat page in the bare window, one evaluate per line: CPU
# per message and per frame beside the rates, as the machine is and with 8
# busy loops beside it (a machine that builds or renders meanwhile).
for busy in 0 8; do
  echo "real window, the builder chat drawing a run, $busy busy loops beside it (Xvfb):"
  xvfb-run -a dbus-run-session -- python3 bench/window/bench_window_chat.py \
    "$PWD/$BUILD_DIR/corvanta" "$PWD/$BUILD_DIR/bench/bare_webview" "$PWD/$BUILD_DIR/bench/stream_agent" "${4:-3}" \
    "${5:-10000,100000}" --busy "$busy"
done
# Round trips with 8 in flight and store updates from the page, next to the
# bare window's handler and the plain syscalls of as many saves.
echo "real window, calls from the page (Xvfb):"
xvfb-run -a dbus-run-session -- python3 bench/window/bench_window_calls.py \
  "$PWD/$BUILD_DIR/corvanta" "$PWD/$BUILD_DIR/bench/bare_webview" "$PWD/$BUILD_DIR/bench/store_bench" "${3:-5}"
