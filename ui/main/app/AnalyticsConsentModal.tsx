import { Check, Shield } from "lucide-react";
import { useState } from "react";
import { Modal } from "../../shared/Modal";
import { useStore } from "./store";

interface Props {
  open: boolean;
  onComplete(): void;
}

const POINTS = [
  "No personal information or file contents collected",
  "All data is anonymous with random IDs",
  "You can disable analytics at any time in Settings",
];

// Asks once whether anonymous usage data may be sent; closes only on a stored choice.
export function AnalyticsConsentModal({ open, onComplete }: Props) {
  const setAnalyticsState = useStore((s) => s.setAnalyticsState);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!open) return null;

  const choose = async (state: "enabled" | "disabled") => {
    setSaving(true);
    setError(null);
    try {
      await setAnalyticsState(state);
      onComplete();
    } catch (e) {
      console.error("Failed to set analytics:", e);
      setError("Failed to save analytics preference. Please try again.");
    } finally {
      setSaving(false);
    }
  };

  return (
    // No key closes it: only a stored choice does.
    <Modal label="Help Improve Corvanta" box="max-w-lg overflow-hidden p-0">
      <div className="flex items-center gap-3 bg-primary/10 px-6 py-4 text-primary">
        <Shield size={24} />
        <h2 className="text-lg font-bold">Help Improve Corvanta</h2>
      </div>
      <div className="space-y-4 p-6">
        {error && (
          <div role="alert" className="alert alert-error">
            <span>{error}</span>
          </div>
        )}
        <p>
          Would you like to help us improve Corvanta by sharing anonymous usage data? You can change your
          decision later in Settings.
        </p>
        <div className="rounded-box bg-base-200 p-4">
          <h3 className="mb-2 font-semibold">Your privacy is protected</h3>
          <ul className="space-y-1 text-sm">
            {POINTS.map((p) => (
              <li key={p} className="flex items-start gap-2">
                <Check size={16} className="mt-0.5 shrink-0 text-success" />
                <span>{p}</span>
              </li>
            ))}
          </ul>
        </div>
        <div className="flex gap-3">
          <button className="btn flex-1" disabled={saving} onClick={() => choose("disabled")}>
            No Thanks
          </button>
          <button className="btn btn-primary flex-1" disabled={saving} onClick={() => choose("enabled")}>
            {saving ? (
              <>
                <span className="loading loading-spinner loading-sm" />
                Saving...
              </>
            ) : (
              <>
                <Check size={16} />
                Enable Analytics
              </>
            )}
          </button>
        </div>
      </div>
    </Modal>
  );
}
