// Host program id to the name shown for it.
const LABELS: Record<string, string> = {
  blender: "Blender",
  sketchup: "SketchUp",
  rhino: "Rhino",
  revit: "Revit",
};

export function softwareLabel(id: string): string {
  return LABELS[id.toLowerCase()] ?? id;
}
