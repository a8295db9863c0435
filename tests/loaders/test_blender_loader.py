"""The Blender loader's own code against a stand-in bpy: finding the tools
saved in Corvanta's workspace and running them from the sidebar."""

import importlib.util
import json
import os
import sys
import tempfile
import unittest
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "stubs"))
PACKAGE_DIR = HERE.parent.parent / "loaders" / "blender"

import bpy  # noqa: E402  (the stand-in)


def load_extension():
    """Imports loaders/blender as the package Blender would load it."""
    for name in list(sys.modules):
        if name == "corvanta_loader" or name.startswith("corvanta_loader."):
            del sys.modules[name]
    spec = importlib.util.spec_from_file_location(
        "corvanta_loader", PACKAGE_DIR / "__init__.py", submodule_search_locations=[str(PACKAGE_DIR)])
    module = importlib.util.module_from_spec(spec)
    sys.modules["corvanta_loader"] = module
    spec.loader.exec_module(module)
    return module


IDS = [
    "3f2b8c1e-5a4d-4c6b-9e7f-1a2b3c4d5e6f",
    "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
    "c0ffee00-1234-4abc-8def-0123456789ab",
]


class Workspace:
    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.data = Path(self._tmp.name) / "com.corvanta"

    def close(self):
        self._tmp.cleanup()

    def add(self, tool_id, name, code, host="blender", software_type=None, source="tool.py"):
        folder = self.data / "workspaces" / host / tool_id
        folder.mkdir(parents=True, exist_ok=True)
        meta = {"name": name, "description": "about " + name, "software_type": software_type or host,
                "created_at": "2025-01-01T00:00:00+00:00", "updated_at": "2025-01-01T00:00:00+00:00"}
        (folder / "metadata.json").write_text(json.dumps(meta), encoding="utf-8")
        if code is not None:
            (folder / source).write_text(code, encoding="utf-8")
        return folder

    def store(self, content):
        self.data.mkdir(parents=True, exist_ok=True)
        (self.data / ".corvanta-store.json").write_text(content, encoding="utf-8")


class FakeLayout:
    def __init__(self):
        self.items = []

    def operator(self, idname, text=None, icon=None):
        op = type("OpProps", (), {})()
        self.items.append(("operator", idname, text, op))
        return op

    def label(self, text="", icon=None):
        self.items.append(("label", text))

    def box(self):
        box = FakeLayout()
        self.items.append(("box", box))
        return box


class PackageTest(unittest.TestCase):
    def test_classic_add_on_and_extension_name_the_same_version(self):
        # Blender before 4.2 reads bl_info, later ones the manifest.
        module = load_extension()
        manifest = (PACKAGE_DIR / "blender_manifest.toml").read_text(encoding="utf-8")
        line = next(l for l in manifest.splitlines() if l.startswith("version"))
        self.assertEqual(".".join(map(str, module.bl_info["version"])), line.split("=")[1].strip().strip('"'))
        self.assertLessEqual(module.bl_info["blender"], (2, 80, 0))


class DataDirTest(unittest.TestCase):
    def test_data_dir_per_platform(self):
        from_lib = load_extension().library.data_dir
        cases = [
            ("linux", {"XDG_DATA_HOME": "/x/data"}, "/x/data/com.corvanta"),
            ("linux", {}, "/home/u/.local/share/com.corvanta"),
            ("linux", {"XDG_DATA_HOME": "relative/data"}, "/home/u/.local/share/com.corvanta"),
            ("darwin", {"XDG_DATA_HOME": "/x"}, "/home/u/Library/Application Support/com.corvanta"),
            ("win32", {"APPDATA": "/w/Roaming"}, "/w/Roaming/com.corvanta"),
        ]
        for platform, env, expected in cases:
            with self.subTest(platform=platform, env=env):
                self.assertEqual(from_lib(platform, env, "/home/u"), Path(expected))


class ListToolsTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.lib = load_extension().library

    def tearDown(self):
        self.ws.close()

    def test_lists_only_complete_enabled_blender_tools_sorted_by_name(self):
        self.ws.add(IDS[0], "zebra", "x = 1")
        self.ws.add(IDS[1], "Apple", "x = 2", software_type="Blender")
        self.ws.add(IDS[2], "switched off", "x = 3")
        self.ws.add("not-a-tool-id", "stray", "x = 4")
        self.ws.add("11111111-2222-4333-8444-555555555555", "no source", None)
        self.ws.add("22222222-2222-4333-8444-555555555555", "wrong host", "x", software_type="rhino")
        self.ws.add("33333333-2222-4333-8444-555555555555", "sketchup's", "x", host="sketchup")
        broken = self.ws.add("44444444-2222-4333-8444-555555555555", "broken", "x")
        (broken / "metadata.json").write_text("{not json", encoding="utf-8")
        self.ws.store(json.dumps({"toolStates": {IDS[2]: {"isEnabled": False}, IDS[0]: {"isEnabled": "no"}}}))

        tools = self.lib.list_tools(self.ws.data)
        self.assertEqual([(t.id, t.name) for t in tools], [(IDS[1], "Apple"), (IDS[0], "zebra")])
        self.assertEqual(tools[0].description, "about Apple")

    def test_links_are_not_followed_out_of_the_workspace(self):
        outside = Path(self.ws._tmp.name) / "outside"
        outside.mkdir()
        (outside / "secret.py").write_text("x = 1", encoding="utf-8")
        folder = self.ws.add(IDS[0], "linked source", None)
        os.symlink(outside / "secret.py", folder / "tool.py")
        real = self.ws.add(IDS[1], "real", "x = 1")
        os.symlink(real, self.ws.data / "workspaces" / "blender" / IDS[2])

        self.assertEqual([t.id for t in self.lib.list_tools(self.ws.data)], [IDS[1]])

    def test_unreadable_store_or_missing_workspace(self):
        self.assertEqual(self.lib.list_tools(self.ws.data), [])
        self.ws.add(IDS[0], "only", "x = 1")
        self.ws.store("{broken")
        self.assertEqual([t.name for t in self.lib.list_tools(self.ws.data)], ["only"])


class RunToolTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.env = {k: os.environ.get(k) for k in ("XDG_DATA_HOME", "HOME")}
        os.environ["XDG_DATA_HOME"] = str(self.ws.data.parent)
        bpy.control.reset()
        self.ext = load_extension()

    def tearDown(self):
        for k, v in self.env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        self.ws.close()

    def run_operator(self, tool_id):
        op = self.ext.CORVANTA_OT_run_tool()
        op.tool_id = tool_id
        return op, op.execute(None)

    def test_register_lists_tools_and_the_panel_offers_them(self):
        self.ws.add(IDS[0], "Make Cube", "import bpy\nbpy.ops.mesh.primitive_cube_add(size=2)\n")
        self.ext.register()
        self.assertEqual(len(bpy.control.registered), 4)
        layout = FakeLayout()
        panel = self.ext.CORVANTA_PT_tools()
        panel.layout = layout
        panel.draw(None)
        runs = [item for item in layout.items if item[0] == "operator" and item[1] == "corvanta.run_tool"]
        self.assertEqual([(r[2], r[3].tool_id) for r in runs], [("Make Cube", IDS[0])])
        self.ext.unregister()
        self.assertEqual(bpy.control.registered, [])

    def test_runs_the_entry_function_once(self):
        code = (
            "import bpy\n"
            "def execute():\n"
            "    bpy.ops.mesh.primitive_cube_add(size=3)\n"
            "if __name__ == '__main__':\n"
            "    execute()\n"
        )
        self.ws.add(IDS[0], "Cube", code)
        op, result = self.run_operator(IDS[0])
        self.assertEqual(result, {'FINISHED'})
        self.assertEqual(bpy.control.calls, [("mesh.primitive_cube_add", {"size": 3})])
        self.assertEqual(op.reports, [({'INFO'}, "Cube finished")])

    def test_main_and_top_level_tools(self):
        cases = [
            ("def main():\n    bpy.ops.object.shade_smooth()\n", ["object.shade_smooth"]),
            ("bpy.ops.object.delete()\n", ["object.delete"]),
        ]
        for code, expected in cases:
            with self.subTest(code=code):
                bpy.control.reset()
                self.ws.add(IDS[1], "T", code)
                _, result = self.run_operator(IDS[1])
                self.assertEqual(result, {'FINISHED'})
                self.assertEqual([c[0] for c in bpy.control.calls], expected)

    def test_failure_is_reported_and_offered_to_corvanta(self):
        self.ws.add(IDS[0], "Broken", "import bpy\n\nvalue = 1 + 2\nraise ValueError('no mesh selected')\n")
        op, result = self.run_operator(IDS[0])
        self.assertEqual(result, {'CANCELLED'})
        kinds, message = op.reports[0]
        self.assertEqual(kinds, {'ERROR'})
        self.assertIn("ValueError: no mesh selected (tool.py line 4)", message)

        layout = FakeLayout()
        panel = self.ext.CORVANTA_PT_tools()
        panel.layout = layout
        panel.draw(None)
        self.assertTrue(any(item[0] == "box" for item in layout.items))

        # The link goes to the desktop's handler on Linux, as an argument
        # vector; elsewhere, and without xdg-open, Blender opens it.
        library = self.ext.library
        real = library.open_with_desktop
        for platform, xdg_open_missing, opened_by in [("linux", False, "xdg-open"), ("linux", True, "wm.url_open"),
                                                      ("darwin", False, "wm.url_open"), ("win32", False, "wm.url_open")]:
            with self.subTest(platform=platform, xdg_open_missing=xdg_open_missing):
                started = []

                def popen(argv, **kwargs):
                    if xdg_open_missing:
                        raise FileNotFoundError(2, "No such file or directory", argv[0])
                    started.append((argv, kwargs))

                self.run_operator(IDS[0])
                bpy.control.calls.clear()
                library.open_with_desktop = lambda url: real(url, platform=platform, popen=popen)
                try:
                    fix = self.ext.CORVANTA_OT_fix_in_corvanta()
                    self.assertEqual(fix.execute(None), {'FINISHED'})
                finally:
                    library.open_with_desktop = real
                if opened_by == "xdg-open":
                    self.assertEqual(bpy.control.calls, [])
                    self.assertEqual(len(started), 1)
                    argv, kwargs = started[0]
                    self.assertEqual(argv[0], "xdg-open")
                    self.assertEqual(len(argv), 2)
                    self.assertTrue(kwargs["start_new_session"])
                    link = argv[1]
                else:
                    self.assertEqual(started, [])
                    name, kwargs = bpy.control.calls[-1]
                    self.assertEqual(name, "wm.url_open")
                    link = kwargs["url"]
                url = urllib.parse.urlsplit(link)
                self.assertEqual((url.scheme, url.netloc), ("corvanta", "error"))
                query = urllib.parse.parse_qs(url.query)
                self.assertEqual(query["tool"], [IDS[0]])
                self.assertEqual(query["error"], ["ValueError: no mesh selected (tool.py line 4)"])

    def test_syntax_error_and_vanished_tool(self):
        self.ws.add(IDS[0], "Typo", "def execute(:\n    pass\n")
        op, result = self.run_operator(IDS[0])
        self.assertEqual(result, {'CANCELLED'})
        self.assertEqual(op.reports, [({'ERROR'}, "Typo failed: SyntaxError: invalid syntax (tool.py line 1)")])

        op, result = self.run_operator(IDS[2])
        self.assertEqual(result, {'CANCELLED'})
        self.assertEqual(op.reports, [({'ERROR'}, "Corvanta: this tool is no longer available")])

    def test_error_link_encodes_plus_and_caps_length(self):
        link = self.ext.library.error_link(IDS[0], "a+b c&d=" + "x" * 5000)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)
        self.assertTrue(query["error"][0].startswith("a+b c&d="))
        self.assertEqual(len(query["error"][0]), 2000)


if __name__ == "__main__":
    unittest.main()
