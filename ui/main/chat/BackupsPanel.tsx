// Named versions ("backups") of the tool open in the builder chat: turning them
// on, creating one, listing them newest first, and restoring one.
import { AlertTriangle, Clock, Loader2, RotateCcw, Save, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { GitVersion } from "../../shared/commands";
import { commandErrorOr, errorText } from "../../shared/errorText";
import { useStore } from "../app/store";
import { Modal } from "../../shared/Modal";

type BackupState = "checking" | "off" | "on";

const ENABLE_FAILED = "Failed to initialize version control";
const SAVE_FAILED = "Failed to save version. Please ensure the tool is saved and has changes.";

const dateText = (seconds: number) =>
  new Date(seconds * 1000).toLocaleString("en-US", { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });

export function BackupsPanel({ toolId, onClose }: { toolId: string; onClose: () => void }) {
  const toolVersions = useStore((s) => s.toolVersions);
  const hasUnsavedChanges = useStore((s) => s.hasUnsavedChanges);
  const isRollingBack = useStore((s) => s.isRollingBack);
  const currentTool = useStore((s) => s.currentTool);
  const activeWorkspaceId = useStore((s) => s.activeWorkspaceId);

  const [state, setState] = useState<BackupState>("checking");
  const [enabling, setEnabling] = useState(false);
  const [creating, setCreating] = useState(false);
  const [description, setDescription] = useState("");
  const [restoring, setRestoring] = useState<Pick<GitVersion, "commitHash" | "versionNumber" | "message"> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const textRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    let current = true;
    const s = useStore.getState();
    void s.checkGitInitialized(toolId).then((on) => {
      if (!current) return;
      setState(on ? "on" : "off");
      if (on) void useStore.getState().getToolVersions(toolId);
    });
    return () => {
      current = false;
    };
  }, [toolId]);

  useEffect(() => {
    if (activeWorkspaceId) void useStore.getState().checkUnsavedChanges(activeWorkspaceId);
  }, [activeWorkspaceId]);

  useEffect(() => {
    if (creating) textRef.current?.focus();
  }, [creating]);

  const enable = async () => {
    setEnabling(true);
    try {
      await useStore.getState().initGitRepository(toolId);
      setState("on");
      void useStore.getState().getToolVersions(toolId);
    } catch (e) {
      if (typeof e !== "string") console.error("Error initializing git:", e);
      setError(commandErrorOr(e, ENABLE_FAILED));
    } finally {
      setEnabling(false);
    }
  };

  const create = async () => {
    try {
      await useStore.getState().saveToolVersion(toolId, toolId, description);
      setDescription("");
      setCreating(false);
      void useStore.getState().checkUnsavedChanges(toolId);
    } catch (e) {
      if (typeof e !== "string") console.error("Failed to save version:", e);
      setCreating(false);
      // git reports "nothing to commit" on its standard output, so the command's text is empty.
      setError(commandErrorOr(e, SAVE_FAILED));
    }
  };

  const restore = async () => {
    if (!restoring) return;
    const { commitHash } = restoring;
    try {
      await useStore.getState().rollbackToVersion(toolId, commitHash);
      void useStore.getState().getToolVersions(toolId);
      setRestoring(null);
    } catch (e) {
      console.error("Failed to rollback:", e);
      setRestoring(null);
      setError("Failed to rollback: " + errorText(e));
    }
  };

  const allSaved = !hasUnsavedChanges && toolVersions.length > 0;

  return (
    <div className="relative flex h-full w-72 flex-col border-l border-base-300 bg-base-100" data-testid="backups-panel">
      <div className="flex items-center gap-2 border-b border-base-300 px-3 py-2">
        <Clock className="size-4" />
        <h2 className="flex-1 font-semibold">Backups</h2>
        <button type="button" className="btn btn-ghost btn-sm btn-circle" title="Close Backups" onClick={onClose}>
          <X className="size-4" />
        </button>
      </div>

      <div className="relative min-h-0 flex-1 overflow-y-auto p-3">
        {state === "checking" && (
          <div className="flex h-full items-center justify-center">
            <Loader2 className="size-6 animate-spin" />
          </div>
        )}
        {state === "off" && (
          <div className="flex flex-col items-center gap-3 py-8 text-center">
            <div className="rounded-lg bg-primary/10 p-4">
              <Clock className="size-10 text-primary" />
            </div>
            <h3 className="font-semibold">Enable Version Backups</h3>
            <p className="text-sm opacity-70">Save different versions of your tool and restore them if needed.</p>
            <button type="button" className="btn btn-primary" disabled={enabling} onClick={() => void enable()}>
              {enabling ? (
                <>
                  <Loader2 className="size-4 animate-spin" /> Setting up...
                </>
              ) : (
                <>
                  <Clock className="size-4" /> Enable Backups
                </>
              )}
            </button>
          </div>
        )}
        {state === "on" && toolVersions.length === 0 && (
          <div className="flex flex-col items-center gap-2 py-8 text-center">
            <Save className="size-8 opacity-50" />
            <h3 className="font-semibold">No Backups Yet</h3>
            <p className="text-sm opacity-70">Create your first backup to start tracking changes</p>
            <ul className="list-disc pl-5 text-left text-sm opacity-70">
              <li>Restore earlier versions</li>
              <li>Experiment safely</li>
              <li>Track your progress</li>
            </ul>
          </div>
        )}
        {state === "on" && toolVersions.length > 0 && (
          <ol className="relative ml-2 border-l border-base-300" data-testid="backup-list">
            {toolVersions.map((v, i) => {
              const newest = i === 0;
              return (
                <li key={v.commitHash || i} className="mb-3 ml-4" data-testid="backup-entry">
                  <span className={"absolute -left-1.5 mt-3 size-3 rounded-full " + (newest ? "bg-primary" : "bg-base-content/70")} />
                  <div className={"rounded-lg border p-2 " + (newest ? "border-primary bg-primary/10" : "border-base-300")}>
                    {newest && !hasUnsavedChanges && <span className="badge badge-primary badge-sm mb-1">Latest</span>}
                    <p className="break-words text-sm">{v.message}</p>
                    <div className="mt-1 flex items-center justify-between">
                      <span className="text-xs opacity-70">{dateText(v.timestamp)}</span>
                      <button
                        type="button"
                        className={"btn btn-xs " + (newest ? "btn-primary" : "btn-ghost")}
                        title="Restore this version"
                        disabled={!v.commitHash || isRollingBack}
                        onClick={() => setRestoring({ commitHash: v.commitHash, versionNumber: v.versionNumber, message: v.message })}
                      >
                        {isRollingBack ? <Loader2 className="size-3 animate-spin" /> : <RotateCcw className="size-3" />}
                        {newest && hasUnsavedChanges && "Restore"}
                      </button>
                    </div>
                  </div>
                </li>
              );
            })}
          </ol>
        )}
        {isRollingBack && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-1 bg-base-100/80" data-testid="restoring">
            <Loader2 className="size-6 animate-spin" />
            <p className="font-medium">Restoring...</p>
            <p className="text-sm opacity-70">Please wait</p>
          </div>
        )}
      </div>

      {state === "on" && (
        <div className="border-t border-base-300 p-3">
          {currentTool ? (
            allSaved ? (
              <button type="button" className="btn btn-block" disabled>
                <Save className="size-4" /> All changes saved
              </button>
            ) : (
              <button type="button" className="btn btn-primary btn-block" onClick={() => setCreating(true)}>
                <Save className="size-4" /> Create Backup
              </button>
            )
          ) : (
            <p className="text-center text-sm opacity-70">Generate a tool first to create backups</p>
          )}
        </div>
      )}

      {creating && (
        <Modal
          label="Create Backup"
          title="Create Backup"
          onClose={() => setCreating(false)}
          footer={
            <>
              <button
                type="button"
                className="btn"
                onClick={() => {
                  setCreating(false);
                  setDescription("");
                }}
              >
                Cancel
              </button>
              <button type="button" className="btn btn-primary" disabled={description.trim() === ""} onClick={() => void create()}>
                Create backup
              </button>
            </>
          }
        >
          <label className="mb-1 block text-sm font-medium" htmlFor="backup-description">
            What changed?
          </label>
          <textarea
            id="backup-description"
            ref={textRef}
            className="textarea textarea-bordered w-full"
            rows={4}
            placeholder="Describe what you changed or improved..."
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </Modal>
      )}

      {restoring && (
        <Modal
          label="Restore Backup"
          title="Restore Backup"
          onClose={() => setRestoring(null)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setRestoring(null)}>
                Cancel
              </button>
              <button type="button" className="btn btn-error" onClick={() => void restore()}>
                Restore
              </button>
            </>
          }
        >
          <div className="alert alert-warning flex items-start gap-2">
            <AlertTriangle className="size-5 shrink-0" />
            <div className="text-sm">
              <p>Are you sure you want to restore "{restoring.message}"?</p>
              <p className="mt-2">This action will:</p>
              <ul className="list-disc pl-5">
                <li>Restore the tool to its state at that backup</li>
                <li>Discard any changes made after this backup</li>
                <li>Clear all chat messages</li>
              </ul>
            </div>
          </div>
        </Modal>
      )}

      {error !== null && (
        <Modal
          label="Error"
          onClose={() => setError(null)}
          footer={
            <button type="button" className="btn btn-primary" onClick={() => setError(null)}>
              OK
            </button>
          }
        >
          <div className="flex items-center gap-2">
            <AlertTriangle className="size-6 text-error" />
            <h2 className="text-lg font-bold">Error</h2>
          </div>
          <p className="py-3 text-sm" data-testid="error-text">
            {error}
          </p>
        </Modal>
      )}
    </div>
  );
}
