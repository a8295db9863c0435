// Host program id to the name shown for it, compared without regard to case;
// any other id is shown unchanged. My Tools, the library and the chat all
// label host programs through this one function.
const LABELS: Record<string, string> = {
  blender: "Blender",
  sketchup: "SketchUp",
  rhino: "Rhino",
  revit: "Revit",
};

export function softwareLabel(id: string): string {
  return LABELS[id.toLowerCase()] ?? id;
}
