// How an agent installation is listed and found in the picker.

export interface Installation {
  path: string;
  version?: string | null;
  source: string;
  installation_type: string;
}

// The path, a blank, the version in parentheses when known, " • " and the source.
export function installationLabel(inst: Installation): string {
  const version = inst.version ? `(${inst.version})` : "";
  return `${inst.path} ${version} • ${inst.source}`;
}

// The installation whose path is exactly the given one.
export function findInstallation(list: readonly Installation[], path: string | null | undefined): Installation | null {
  if (!path) return null;
  return list.find((inst) => inst.path === path) ?? null;
}
