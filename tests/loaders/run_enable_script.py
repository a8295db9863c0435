"""Runs Blender's one-shot enable script against the stand-in bpy module.

usage: run_enable_script.py SCRIPT [FAILING_OPERATOR | cancel:OPERATOR | version:MAJOR.MINOR.PATCH ...]

Executes SCRIPT as Blender would at start-up, then fires the timer it
registered, and prints one JSON object: the operator calls, what the script
printed, the timer's interval and return value, and whether the script's file
is still there.
"""

import contextlib
import io
import json
import os
import runpy
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubs"))

import bpy  # noqa: E402  (the stand-in)


def main():
    script = sys.argv[1]
    steer = sys.argv[2:]
    for a in steer:
        if a.startswith("version:"):
            bpy.app.version = tuple(int(n) for n in a[len("version:"):].split("."))
    steer = [a for a in steer if not a.startswith("version:")]
    bpy.control.failing = {a for a in steer if not a.startswith("cancel:")}
    bpy.control.cancelled = {a[len("cancel:"):] for a in steer if a.startswith("cancel:")}
    runpy.run_path(script, run_name="__main__")
    if len(bpy.control.timers) != 1:
        raise SystemExit("expected one timer, got %d" % len(bpy.control.timers))
    function, interval = bpy.control.timers[0]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        returned = function()
    json.dump({
        "calls": [[name, kwargs] for name, kwargs in bpy.control.calls],
        "printed": printed.getvalue(),
        "first_interval": interval,
        "returned": returned,
        "script_exists": os.path.exists(script),
    }, sys.stdout)


if __name__ == "__main__":
    main()
