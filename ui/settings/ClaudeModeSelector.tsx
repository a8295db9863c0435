import { Building2, Info, KeyRound } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { AGENT_QUICKSTART_URL } from "./links";
import { call, emitModeChanged, openPage } from "./services";

export type ClaudeMode = "managed" | "byok";

function asMode(value: unknown): ClaudeMode {
  return value === "byok" ? "byok" : "managed";
}

interface CardProps {
  mode: ClaudeMode;
  shown: ClaudeMode;
  disabled: boolean;
  icon: ReactNode;
  title: ReactNode;
  description: string;
  onChoose: (mode: ClaudeMode) => void;
}

function ModeCard({ mode, shown, disabled, icon, title, description, onChoose }: CardProps) {
  const current = mode === shown;
  return (
    <label
      data-testid={`mode-${mode}`}
      className={`flex cursor-pointer items-start gap-3 rounded-box border-2 p-4 transition-colors ${
        current ? "border-primary bg-primary/10" : "border-base-300 hover:border-base-content/30"
      } ${disabled ? "cursor-not-allowed opacity-60" : ""}`}
    >
      <span className="mt-0.5 text-base-content/70">{icon}</span>
      <span className="flex-1">
        <span className="flex items-center gap-2 font-semibold">
          {title}
          {current && <span className="badge badge-primary badge-sm">Current</span>}
        </span>
        <span className="mt-1 block text-sm text-base-content/70">{description}</span>
      </span>
      <input
        type="radio"
        name="claudeMode"
        value={mode}
        className="radio radio-primary"
        checked={current}
        disabled={disabled}
        onChange={() => onChoose(mode)}
      />
    </label>
  );
}

// Managed or BYOK; the core's stored mode is shown, a change is shown at once
// and then confirmed by reading the stored mode back.
export function ClaudeModeSelector() {
  const [mode, setMode] = useState<ClaudeMode>("managed");
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    call("get_current_claude_mode")
      .then((m) => live && setMode(asMode(m)))
      .catch((e) => {
        console.error("Failed to load Claude mode:", e);
        if (live) setError("Failed to load Claude mode settings");
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  const choose = async (next: ClaudeMode) => {
    if (next === mode || saving) return;
    const former = mode;
    setSaving(true);
    setError(null);
    setMode(next);
    let failed = false;
    try {
      await call("set_claude_mode_command", { mode: next });
      await emitModeChanged(next);
    } catch (e) {
      console.error("Failed to set Claude mode:", e);
      setError("Failed to update Claude mode");
      failed = true;
    }
    // Show what the core holds now, not what was asked for.
    try {
      setMode(asMode(await call("get_current_claude_mode")));
    } catch (e) {
      console.error("Failed to read Claude mode back:", e);
      if (failed) setMode(former);
    }
    setSaving(false);
  };

  if (loading) {
    return (
      <div className="space-y-3 rounded-box bg-base-100 p-4 shadow-sm" data-testid="mode-loading">
        <div className="h-4 w-1/3 animate-pulse rounded bg-base-300" />
        <div className="h-16 animate-pulse rounded bg-base-300" />
        <div className="h-16 animate-pulse rounded bg-base-300" />
      </div>
    );
  }

  return (
    <div className="space-y-3 rounded-box bg-base-100 p-4 shadow-sm">
      {error && (
        <div role="alert" className="alert alert-error">
          <span>{error}</span>
        </div>
      )}
      <div className="space-y-3" role="radiogroup">
        <ModeCard
          mode="managed"
          shown={mode}
          disabled={saving}
          icon={<Building2 size={20} />}
          title="Managed Mode"
          description="Corvanta manages everything for you. Just log in and you're ready to go."
          onChoose={(m) => void choose(m)}
        />
        <ModeCard
          mode="byok"
          shown={mode}
          disabled={saving}
          icon={<KeyRound size={20} />}
          title={
            <>
              BYOK Mode <span className="font-normal text-base-content/70">(Bring Your Own Key)</span>
            </>
          }
          description="Use your own Claude subscription or API key. You manage authentication and costs directly."
          onChoose={(m) => void choose(m)}
        />
      </div>
      {saving && (
        <div className="flex items-center gap-2 text-sm text-base-content/70">
          <span className="loading loading-spinner loading-xs" />
          Saving...
        </div>
      )}
      {mode === "byok" && (
        <div className="alert alert-info alert-soft items-start" data-testid="byok-setup">
          <Info size={20} />
          <div className="space-y-2">
            <div className="font-semibold">Setup Required</div>
            <div className="text-sm">To use BYOK mode, you need to authenticate Claude Code in your terminal.</div>
            <button type="button" className="btn btn-sm" onClick={() => void openPage(AGENT_QUICKSTART_URL)}>
              View Setup Instructions →
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
