"""Finds the tools that Corvanta saved for Blender and runs them.

Kept free of bpy so that it can be exercised outside Blender.
"""

import json
import os
import re
import subprocess
import sys
import traceback
import urllib.parse
from pathlib import Path

APP_IDENTIFIER = "com.corvanta"
HOST = "blender"
SOURCE_FILE = "tool.py"
STORE_FILE = ".corvanta-store.json"

# A tool's folder is named by its id, a UUID in canonical text form.
_TOOL_ID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")

# Long tracebacks make unwieldy links; the first part says what went wrong.
_MAX_ERROR_CHARS = 2000


class Tool:
    def __init__(self, tool_id, name, description, source_path):
        self.id = tool_id
        self.name = name
        self.description = description
        self.source_path = source_path

    def __repr__(self):
        return "Tool(%r, %r)" % (self.id, self.name)


def data_dir(platform=None, environ=None, home=None):
    """Corvanta's data folder, where its workspace of tools lives."""
    platform = sys.platform if platform is None else platform
    environ = os.environ if environ is None else environ
    home = Path(home) if home is not None else Path(os.path.expanduser("~"))
    if platform.startswith("win"):
        appdata = environ.get("APPDATA")
        base = Path(appdata) if appdata else home / "AppData" / "Roaming"
    elif platform == "darwin":
        base = home / "Library" / "Application Support"
    else:
        xdg = environ.get("XDG_DATA_HOME", "")
        # A relative XDG_DATA_HOME is invalid and ignored.
        base = Path(xdg) if xdg and os.path.isabs(xdg) else home / ".local" / "share"
    return base / APP_IDENTIFIER


def _disabled_tool_ids(data):
    """Ids of the tools the user switched off in Corvanta."""
    try:
        with open(data / STORE_FILE, "r", encoding="utf-8") as f:
            store = json.load(f)
        states = store.get("toolStates")
    except (OSError, ValueError, AttributeError):
        return set()
    if not isinstance(states, dict):
        return set()
    return {tid for tid, state in states.items()
            if isinstance(state, dict) and state.get("isEnabled") is False}


def _read_metadata(folder):
    try:
        with open(folder / "metadata.json", "r", encoding="utf-8") as f:
            meta = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(meta, dict) or not isinstance(meta.get("name"), str):
        return None
    # The host text is kept as the user's side wrote it ("Blender" and
    # "blender" both live in this workspace folder).
    host = meta.get("software_type")
    if not isinstance(host, str) or not host.isascii() or host.lower() != HOST:
        return None
    return meta


def list_tools(data=None):
    """The enabled tools saved for this host, sorted by name."""
    data = data_dir() if data is None else Path(data)
    root = data / "workspaces" / HOST
    try:
        entries = list(os.scandir(root))
    except OSError:
        return []
    disabled = _disabled_tool_ids(data)
    tools = []
    for entry in entries:
        # Links are not followed out of the workspace.
        if not _TOOL_ID.match(entry.name) or entry.is_symlink() or not entry.is_dir():
            continue
        if entry.name in disabled:
            continue
        folder = Path(entry.path)
        source = folder / SOURCE_FILE
        if source.is_symlink() or not source.is_file():
            continue
        meta = _read_metadata(folder)
        if meta is None:
            continue
        description = meta.get("description")
        tools.append(Tool(entry.name, meta["name"], description if isinstance(description, str) else "", source))
    tools.sort(key=lambda t: (t.name.casefold(), t.id))
    return tools


def find_tool(tool_id, data=None):
    for tool in list_tools(data):
        if tool.id == tool_id:
            return tool
    return None


def run_tool(tool, extra_globals=None):
    """Runs a tool's source as a fresh module; then its execute() or main().

    Tools define an entry function or act at the top level; the module name
    is not "__main__", so a guarded call at the bottom does not run twice.
    """
    with open(tool.source_path, "r", encoding="utf-8") as f:
        source = f.read()
    code = compile(source, str(tool.source_path), "exec")
    scope = {"__name__": "corvanta_tool", "__file__": str(tool.source_path), "__builtins__": __builtins__}
    if extra_globals:
        scope.update(extra_globals)
    exec(code, scope)
    for entry in ("execute", "main"):
        fn = scope.get(entry)
        if callable(fn):
            fn()
            break
    return scope


def describe_error(exc, source_path=None):
    """One readable text: the exception and where in the tool it happened."""
    if isinstance(exc, SyntaxError):
        # Its standard text repeats the file's full path and the faulty line.
        text = "%s: %s" % (type(exc).__name__, exc.msg)
    else:
        text = "".join(traceback.format_exception_only(type(exc), exc)).strip()
    if source_path is not None:
        line = None
        for frame in traceback.extract_tb(exc.__traceback__):
            if frame.filename == str(source_path):
                line = frame.lineno
        if line is None and isinstance(exc, SyntaxError) and exc.lineno:
            line = exc.lineno
        if line is not None:
            text += " (%s line %d)" % (SOURCE_FILE, line)
    return text


def error_link(tool_id, message):
    """The link that opens the tool in Corvanta with a request to fix it."""
    query = urllib.parse.urlencode({"tool": tool_id, "error": message[:_MAX_ERROR_CHARS]})
    return "corvanta://error?" + query


def open_with_desktop(url, platform=None, popen=subprocess.Popen):
    """Hands the link to the desktop's handler of its scheme, on Linux
    (xdg-open): Blender's own way to open links prefers a web browser, which
    does not know corvanta:// links. Answers False where the caller opens the
    link itself: on the other platforms, or when xdg-open cannot be started."""
    platform = sys.platform if platform is None else platform
    if not platform.startswith("linux"):
        return False
    try:
        # Not waited for: the handler may run as long as it likes, outside
        # Blender's session so that it outlives Blender.
        popen(["xdg-open", url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError as exc:
        print("Corvanta: could not start xdg-open: %s" % exc)
        return False
    return True
