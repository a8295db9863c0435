import { Download, LoaderCircle, RefreshCw, RotateCcw } from "lucide-react";
import { HELP_CENTER_URL, PRIVACY_URL, TERMS_URL } from "./links";
import { openPage } from "./services";

interface Props {
  version: string;
  newerVersion: string | null;
  checking: boolean;
  installing: boolean;
  // The download's percentage while installing, once the core reported one.
  progress: number | null;
  installed: boolean;
  updateError: string | null;
  onCheck: () => void;
  onUpdate: () => void;
  onRestart: () => void;
}

const LINKS: [string, string][] = [
  ["Help Center", HELP_CENTER_URL],
  ["Terms of Use", TERMS_URL],
  ["Privacy Policy", PRIVACY_URL],
];

function UpdateButton({ installing, installed, onUpdate, onRestart }: Pick<Props, "installing" | "installed" | "onUpdate" | "onRestart">) {
  if (installed) {
    return (
      <button type="button" className="btn btn-primary btn-sm" title="Restart to apply update" onClick={onRestart}>
        <RotateCcw size={16} />
        Restart
      </button>
    );
  }
  if (installing) {
    return (
      // Busy rather than greyed out, so that it stays readable; it does nothing.
      <button type="button" className="btn btn-primary btn-sm btn-busy" aria-disabled="true">
        <LoaderCircle size={16} className="animate-spin" />
        Updating...
      </button>
    );
  }
  return (
    <button type="button" className="btn btn-primary btn-sm" title="Download and install update" onClick={onUpdate}>
      <Download size={16} />
      Update
    </button>
  );
}

export function AboutSection(props: Props) {
  const { version, newerVersion, checking, installing, progress, updateError, onCheck } = props;
  return (
    <div className="space-y-4 rounded-box bg-base-100 p-4 shadow-sm">
      <div className="flex items-center justify-between gap-3">
        <div>
          <div className="font-semibold">Corvanta</div>
          <div className="flex items-center gap-2 text-sm text-base-content/70">
            <span>Version {version}</span>
            {newerVersion && <span className="badge badge-success badge-sm">v{newerVersion} available</span>}
          </div>
        </div>
        <div className="flex items-center gap-2">
          <button
            type="button"
            className="btn btn-ghost btn-sm btn-square"
            title="Check for updates"
            aria-label="Check for updates"
            disabled={checking || installing}
            onClick={onCheck}
          >
            <RefreshCw size={16} className={checking ? "animate-spin" : ""} />
          </button>
          {newerVersion && <UpdateButton {...props} />}
        </div>
      </div>
      {installing && (
        // The download's percentage, then the check and installation of the package.
        <div role="status" className="space-y-1" data-testid="update-progress">
          <progress className="progress progress-primary w-full" max={100} value={progress ?? undefined} aria-label="Download progress" />
          <div className="text-sm">
            {progress === null ? "Downloading update..." : progress < 100 ? `Downloading update: ${Math.floor(progress)}%` : "Installing update..."}
          </div>
        </div>
      )}
      {updateError && (
        <div role="alert" className="alert alert-error">
          <span>{updateError}</span>
        </div>
      )}
      <div className="flex gap-4 border-t border-base-300 pt-3 text-sm">
        {LINKS.map(([label, url]) => (
          <button key={label} type="button" className="link link-hover" onClick={() => void openPage(url)}>
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}
