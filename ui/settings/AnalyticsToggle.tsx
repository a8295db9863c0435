import { Check } from "lucide-react";

export type AnalyticsState = "unset" | "enabled" | "disabled";

const PROMISES = [
  "No personal information or file contents collected",
  "All data is anonymous with random IDs",
  "You can disable detailed analytics at any time",
];

export function AnalyticsToggle({ state, onChange }: { state: AnalyticsState; onChange: (enabled: boolean) => void }) {
  return (
    <div className="space-y-3 rounded-box bg-base-100 p-4 shadow-sm">
      <label className="flex cursor-pointer items-center justify-between gap-3">
        <span className="font-medium">Help improve Corvanta</span>
        <input
          type="checkbox"
          role="switch"
          className="toggle toggle-primary"
          checked={state === "enabled"}
          onChange={(e) => onChange(e.target.checked)}
        />
      </label>
      <div className="rounded-box bg-base-200 p-3 text-sm">
        <div className="mb-2 font-medium">Your privacy is protected</div>
        <ul className="space-y-1">
          {PROMISES.map((line) => (
            <li key={line} className="flex items-center gap-2">
              <Check size={14} className="text-success" />
              {line}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
