"""Corvanta loader for Blender: lists the tools built in Corvanta in the 3D
Viewport's sidebar (tab "Corvanta") and runs them."""

import bpy

from . import library

# Blender before 4.2 loads this package as a classic add-on from
# scripts/addons/ and reads bl_info; 4.2 and later load it as an extension
# and read blender_manifest.toml instead. Both carry the same version.
bl_info = {
    "name": "Corvanta Loader",
    "author": "Corvanta",
    "version": (0, 3, 0),
    "blender": (2, 80, 0),
    "location": "3D Viewport > Sidebar > Corvanta",
    "description": "Run the tools you built with Corvanta",
    "category": "Interface",
}

_tools = []
# The last failed run (tool id, error text), offered to Corvanta for a fix.
_last_failure = None


def refresh_tools():
    global _tools
    _tools = library.list_tools()
    return _tools


class CORVANTA_OT_refresh_tools(bpy.types.Operator):
    bl_idname = "corvanta.refresh_tools"
    bl_label = "Refresh Tools"
    bl_description = "Read the tools saved in Corvanta again"

    def execute(self, context):
        refresh_tools()
        self.report({'INFO'}, "Corvanta: %d tool(s) found" % len(_tools))
        return {'FINISHED'}


class CORVANTA_OT_run_tool(bpy.types.Operator):
    bl_idname = "corvanta.run_tool"
    bl_label = "Run Corvanta Tool"
    bl_description = "Run this tool"
    bl_options = {'REGISTER', 'UNDO'}

    tool_id: bpy.props.StringProperty(options={'HIDDEN', 'SKIP_SAVE'})

    def execute(self, context):
        global _last_failure
        tool = library.find_tool(self.tool_id)
        if tool is None:
            refresh_tools()
            self.report({'ERROR'}, "Corvanta: this tool is no longer available")
            return {'CANCELLED'}
        try:
            library.run_tool(tool, {"bpy": bpy})
        except Exception as exc:
            message = library.describe_error(exc, tool.source_path)
            _last_failure = (tool.id, tool.name, message)
            print("Corvanta: %s failed: %s" % (tool.name, message))
            self.report({'ERROR'}, "%s failed: %s" % (tool.name, message))
            return {'CANCELLED'}
        _last_failure = None
        self.report({'INFO'}, "%s finished" % tool.name)
        return {'FINISHED'}


class CORVANTA_OT_fix_in_corvanta(bpy.types.Operator):
    bl_idname = "corvanta.fix_in_corvanta"
    bl_label = "Fix in Corvanta"
    bl_description = "Open the failed tool in Corvanta with its error"

    def execute(self, context):
        global _last_failure
        if _last_failure is None:
            return {'CANCELLED'}
        tool_id, _name, message = _last_failure
        link = library.error_link(tool_id, message)
        if not library.open_with_desktop(link):
            bpy.ops.wm.url_open(url=link)
        _last_failure = None
        return {'FINISHED'}


class CORVANTA_PT_tools(bpy.types.Panel):
    bl_label = "Corvanta Tools"
    bl_idname = "CORVANTA_PT_tools"
    bl_space_type = 'VIEW_3D'
    bl_region_type = 'UI'
    bl_category = "Corvanta"

    def draw(self, context):
        layout = self.layout
        layout.operator(CORVANTA_OT_refresh_tools.bl_idname, icon='FILE_REFRESH')
        if not _tools:
            layout.label(text="No Blender tools saved in Corvanta yet")
        for tool in _tools:
            op = layout.operator(CORVANTA_OT_run_tool.bl_idname, text=tool.name, icon='PLAY')
            op.tool_id = tool.id
        if _last_failure is not None:
            box = layout.box()
            box.label(text="%s failed" % _last_failure[1], icon='ERROR')
            box.operator(CORVANTA_OT_fix_in_corvanta.bl_idname, icon='URL')


_classes = (
    CORVANTA_OT_refresh_tools,
    CORVANTA_OT_run_tool,
    CORVANTA_OT_fix_in_corvanta,
    CORVANTA_PT_tools,
)


def register():
    for cls in _classes:
        bpy.utils.register_class(cls)
    refresh_tools()


def unregister():
    for cls in reversed(_classes):
        bpy.utils.unregister_class(cls)
