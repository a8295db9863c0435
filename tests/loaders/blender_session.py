"""Runs inside a real Blender started in the background and reports, as one
JSON object written to a file, what the Corvanta loader looks like there.

usage: blender -b -noaudio --python-exit-code 3 --python blender_session.py -- STEP OUT [TOOL_ID ...]

STEP is one of:
  version   Blender's major.minor, to name its per-user folder.
  first     the first start after installing: the one-shot enable script was
            imported as a start-up module and registered its timer. Blender
            does not run timers in the background, so the timer's function is
            called here, as Blender would call it half a second after start.
  later     a later start: whether the add-on came up enabled from the saved
            preferences, what its panel lists, and the outcome of running each
            TOOL_ID and of "Fix in Corvanta" after a failure.
"""

import json
import os
import sys
import types

import bpy

ADDON_NAMES = ("bl_ext.user_default.corvanta_loader", "corvanta_loader")


class RecordingLayout:
    """Stands in for the panel's UI layout, which only exists in a window."""

    def __init__(self):
        self.items = []

    def operator(self, idname, text="", icon=""):
        self.items.append(["operator", idname, text])
        return types.SimpleNamespace()

    def label(self, text="", icon=""):
        self.items.append(["label", text])

    def box(self):
        return self


def loader_module():
    for name in ADDON_NAMES:
        if name in sys.modules:
            return sys.modules[name]
    return None


def addon_state():
    enabled = [name for name in ADDON_NAMES if name in bpy.context.preferences.addons]
    return {
        "enabled": enabled,
        "panel": hasattr(bpy.types, "CORVANTA_PT_tools"),
        "operators": sorted(name for name in ("CORVANTA_OT_refresh_tools", "CORVANTA_OT_run_tool",
                                              "CORVANTA_OT_fix_in_corvanta") if hasattr(bpy.types, name)),
        "imported": loader_module() is not None,
    }


def step_first():
    result = {"before": addon_state()}
    enable = sys.modules.get("corvanta_enable")
    result["enable_script_imported"] = enable is not None
    if enable is not None:
        result["timer_registered"] = bpy.app.timers.is_registered(enable._enable_corvanta)
        result["timer_returned"] = enable._enable_corvanta()
        result["script_left"] = os.path.exists(enable.__file__)
    result["after"] = addon_state()
    return result


def panel_items():
    layout = RecordingLayout()
    bpy.types.CORVANTA_PT_tools.draw(types.SimpleNamespace(layout=layout), bpy.context)
    return layout.items


def step_later(tool_ids):
    result = {"state": addon_state()}
    if not result["state"]["panel"]:
        return result
    result["panel"] = panel_items()
    runs = []
    for tool_id in tool_ids:
        before = set(bpy.data.objects.keys())
        try:
            outcome = sorted(bpy.ops.corvanta.run_tool(tool_id=tool_id))
        except RuntimeError as exc:
            outcome = ["error", str(exc).strip()]
        runs.append({"tool": tool_id, "outcome": outcome,
                     "new_objects": sorted(set(bpy.data.objects.keys()) - before)})
    result["runs"] = runs
    result["panel_after_runs"] = panel_items()
    try:
        result["fix"] = sorted(bpy.ops.corvanta.fix_in_corvanta())
    except RuntimeError as exc:
        result["fix"] = ["error", str(exc)]
    return result


def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    step, out = argv[0], argv[1]
    if step == "version":
        result = {"version": "%d.%d" % tuple(bpy.app.version[:2])}
    elif step == "first":
        result = step_first()
    elif step == "later":
        result = step_later(argv[2:])
    else:
        raise SystemExit("unknown step " + step)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f)


main()
