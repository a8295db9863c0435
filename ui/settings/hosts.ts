// The host programs of the loader panel and how each loader state is shown.

export type HostId = "blender" | "sketchup" | "rhino" | "revit";

export interface HostRow {
  key: HostId;
  label: string;
  logo: string;
}

// Fixed order of the rows.
export const HOST_ROWS: readonly HostRow[] = [
  { key: "blender", label: "Blender", logo: "/software-logos/blender.png" },
  { key: "sketchup", label: "SketchUp", logo: "/software-logos/sketchup.png" },
  { key: "rhino", label: "Rhino", logo: "/software-logos/rhino.png" },
  { key: "revit", label: "Revit", logo: "/software-logos/revit.png" },
];

export type StatusTone = "success" | "warning" | "muted" | "faint";
export type LoaderAction = "install" | "update" | "uninstall";

export interface LoaderRowLook {
  text: string;
  tone: StatusTone;
  // null: the row offers no button.
  action: LoaderAction | null;
}

const LOOKS: Record<string, LoaderRowLook> = {
  up_to_date: { text: "✓ Installed", tone: "success", action: "uninstall" },
  needs_update: { text: "Update available", tone: "warning", action: "update" },
  partial: { text: "Partially installed", tone: "warning", action: "install" },
  not_installed: { text: "Not installed", tone: "muted", action: "install" },
  not_detected: { text: "Not detected", tone: "faint", action: null },
};

// Without a status (not read yet, read failed, or a state this build does not
// know) the row can still be installed; removal is never offered blind.
const UNKNOWN: LoaderRowLook = { text: "—", tone: "faint", action: "install" };

export function loaderRowLook(overallStatus: string | undefined): LoaderRowLook {
  return (overallStatus !== undefined && Object.hasOwn(LOOKS, overallStatus) && LOOKS[overallStatus]) || UNKNOWN;
}

export const ACTION_LABELS: Record<LoaderAction, string> = {
  install: "Install",
  update: "Update",
  uninstall: "Uninstall",
};
