import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessageOr } from "../shared/errorText";
import { call } from "./services";
import { findInstallation, installationLabel, type Installation } from "./installations";

interface Props {
  currentPath: string | null;
  onSelect: (installation: Installation) => void;
}

// Lists every found agent installation and hands the chosen one to the page.
export function ClaudeInstallationPicker({ currentPath, onSelect }: Props) {
  const [installations, setInstallations] = useState<Installation[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Installation | null>(null);
  const pathRef = useRef(currentPath);
  pathRef.current = currentPath;

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await call("list_claude_installations");
      setInstallations(list);
      setSelected(findInstallation(list, pathRef.current));
    } catch (e) {
      setError(errorMessageOr(e, "Failed to load Claude installations"));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // The page's path is the truth: a refused choice comes back through it.
  useEffect(() => {
    if (installations) setSelected(findInstallation(installations, currentPath));
  }, [currentPath, installations]);

  if (loading) {
    return (
      <div className="flex items-center justify-center rounded-box border border-base-300 p-3" data-testid="installations-loading">
        <span className="loading loading-spinner loading-sm" />
      </div>
    );
  }
  if (error) {
    return (
      <div className="flex items-center justify-between gap-3 rounded-box border border-error p-3 text-error">
        <span>{error}</span>
        <button type="button" className="btn btn-sm btn-outline btn-error" onClick={() => void load()}>
          Retry
        </button>
      </div>
    );
  }

  const list = installations ?? [];
  const choose = (path: string) => {
    const inst = findInstallation(list, path);
    if (!inst) return;
    setSelected(inst);
    onSelect(inst);
  };

  return (
    <div className="space-y-3">
      <div className="flex items-center gap-2">
        <label htmlFor="claude-installation" className="font-medium">
          Select Claude Code
        </label>
        {selected && <span className="badge badge-sm badge-ghost">{selected.installation_type}</span>}
      </div>
      <select
        id="claude-installation"
        className="select select-bordered w-full"
        value={selected?.path ?? ""}
        onChange={(e) => choose(e.target.value)}
      >
        <option value="" disabled>
          Choose Claude installation
        </option>
        {list.map((inst) => (
          <option key={inst.path} value={inst.path}>
            {installationLabel(inst)}
          </option>
        ))}
      </select>
      {selected && (
        <div className="rounded-box bg-base-200 p-3 text-sm">
          <span className="font-medium">Path:</span> <span className="break-all font-mono">{selected.path}</span>
        </div>
      )}
    </div>
  );
}
