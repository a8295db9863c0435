import { errorText } from "../shared/errorText";
import { ACTION_LABELS, HOST_ROWS, loaderRowLook, type HostRow, type StatusTone } from "./hosts";
import { findSoftwareLoaderStatus, useInstallLoader, useLoaderStatus, useUninstallLoader } from "./services";

const TONE_CLASSES: Record<StatusTone, string> = {
  success: "text-success",
  warning: "text-warning",
  muted: "text-base-content/80",
  faint: "text-base-content/70",
};

// The mutation's latest request, as far as one row is concerned.
interface Tracked {
  isPending: boolean;
  isError: boolean;
  error: unknown;
  variables?: { software: string } | undefined;
}

function forHost(m: Tracked, key: string) {
  const mine = m.variables?.software === key;
  return { running: mine && m.isPending, error: mine && m.isError ? errorText(m.error) : null };
}

function LoaderRow({
  host,
  overallStatus,
  install,
  uninstall,
  onInstall,
  onUninstall,
}: {
  host: HostRow;
  overallStatus: string | undefined;
  install: Tracked;
  uninstall: Tracked;
  onInstall: () => void;
  onUninstall: () => void;
}) {
  const look = loaderRowLook(overallStatus);
  const installing = forHost(install, host.key);
  const removing = forHost(uninstall, host.key);
  const busy = installing.running || removing.running;
  const removal = look.action === "uninstall";
  const spinning = removal ? removing.running : installing.running;

  return (
    <div className="py-3" data-testid={`loader-${host.key}`}>
      <div className="flex items-center gap-3">
        <img src={host.logo} alt={host.label} className="h-8 w-8 object-contain" />
        <span className="flex-1 font-medium">{host.label}</span>
        <span className={`text-sm ${TONE_CLASSES[look.tone]}`} data-testid="loader-status">
          {look.text}
        </span>
        <span className="w-24 text-right">
          {look.action && (
            <button
              type="button"
              className={`btn btn-sm btn-outline w-24 ${removal ? "btn-error" : "btn-primary"}`}
              disabled={busy}
              onClick={removal ? onUninstall : onInstall}
            >
              {spinning ? <span className="loading loading-spinner loading-xs" aria-label="Working" /> : ACTION_LABELS[look.action]}
            </button>
          )}
        </span>
      </div>
      {installing.error && <div className="mt-1 text-xs text-error">{installing.error}</div>}
      {removing.error && <div className="mt-1 text-xs text-error">{removing.error}</div>}
    </div>
  );
}

// One row per host program with its loader state and the action that fits it.
export function LoaderPanel() {
  const status = useLoaderStatus();
  const install = useInstallLoader();
  const uninstall = useUninstallLoader();

  return (
    <div className="divide-y divide-base-300 rounded-box bg-base-100 px-4 shadow-sm">
      {HOST_ROWS.map((host) => (
        <LoaderRow
          key={host.key}
          host={host}
          overallStatus={findSoftwareLoaderStatus(status.data, host.key)?.overall_status}
          install={install}
          uninstall={uninstall}
          onInstall={() => install.mutate({ software: host.key, version: null })}
          onUninstall={() => uninstall.mutate({ software: host.key, version: null })}
        />
      ))}
    </div>
  );
}
