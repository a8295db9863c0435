// Searching, filtering and sorting the saved tools of My Tools.

export type HostFilter = "all" | "blender" | "sketchup" | "rhino" | "revit";
export type SortKey = "date-newest" | "date-oldest" | "name-asc" | "name-desc" | "type" | "status";

export interface ListedTool {
  id: string;
  name: string;
  description?: string | null;
  softwareType: string;
  createdAt: number;
  enabled?: boolean | null;
}

export const HOST_FILTERS: { value: HostFilter; label: string }[] = [
  { value: "all", label: "All Software" },
  { value: "blender", label: "Blender" },
  { value: "sketchup", label: "SketchUp" },
  { value: "rhino", label: "Rhino" },
  { value: "revit", label: "Revit" },
];

export const SORT_KEYS: { value: SortKey; label: string }[] = [
  { value: "date-newest", label: "Newest First" },
  { value: "date-oldest", label: "Oldest First" },
  { value: "name-asc", label: "Name (A-Z)" },
  { value: "name-desc", label: "Name (Z-A)" },
  { value: "type", label: "Software Type" },
  { value: "status", label: "Active Status" },
];

export const isEnabled = (t: { enabled?: boolean | null }) => t.enabled !== false;

export function matchesTool(tool: ListedTool, search: string, host: HostFilter): boolean {
  const needle = search.toLowerCase();
  const byText =
    tool.name.toLowerCase().includes(needle) ||
    (!!tool.description && tool.description.toLowerCase().includes(needle));
  return byText && (host === "all" || tool.softwareType === host);
}

const collate = (a: string, b: string) => a.localeCompare(b);

const ORDER: Record<SortKey, (a: ListedTool, b: ListedTool) => number> = {
  "date-newest": (a, b) => b.createdAt - a.createdAt,
  "date-oldest": (a, b) => a.createdAt - b.createdAt,
  "name-asc": (a, b) => collate(a.name.toLowerCase(), b.name.toLowerCase()),
  "name-desc": (a, b) => collate(b.name.toLowerCase(), a.name.toLowerCase()),
  type: (a, b) => collate(a.softwareType, b.softwareType),
  status: (a, b) => Number(!isEnabled(a)) - Number(!isEnabled(b)),
};

// Array.prototype.sort is stable, so equal keys keep the list's order.
export function visibleTools<T extends ListedTool>(tools: readonly T[], search: string, host: HostFilter, sort: SortKey): T[] {
  return tools.filter((t) => matchesTool(t, search, host)).sort(ORDER[sort]);
}
