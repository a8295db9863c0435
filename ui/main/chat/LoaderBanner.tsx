// The offer to install or update the loader in the chosen host program, shown
// while the loader is missing or old there.
import { Loader2, X } from "lucide-react";
import { useEffect, useState } from "react";
import { findSoftwareLoaderStatus, useInstallLoader, useLoaderStatus } from "../../shared/loaderStatus";
import { softwareLabel } from "../../shared/softwareLabel";

export function LoaderBanner({ software, chosen }: { software: string; chosen: boolean }) {
  const status = useLoaderStatus();
  const install = useInstallLoader();
  const [hidden, setHidden] = useState(false);
  const entry = chosen ? findSoftwareLoaderStatus(status.data, software) : undefined;
  const overall = entry?.overall_status;
  // Evaluated again whenever the statuses, the host program or the picker change.
  useEffect(() => setHidden(false), [status.data, software, chosen]);
  if (!overall || overall === "up_to_date" || overall === "not_detected" || hidden) return null;
  const update = overall === "needs_update";
  return (
    <div className="alert mx-4 mt-2 flex items-center gap-2 py-2" data-testid="loader-banner">
      <span className="flex-1 text-sm">
        <span className="emoji">⚡</span> Run this tool in {softwareLabel(software)}? {update ? "Update the Corvanta loader to the latest version." : "Install the Corvanta loader first."}
      </span>
      <button
        type="button"
        className="btn btn-sm btn-primary"
        disabled={install.isPending}
        onClick={() =>
          install.mutate(
            { software },
            { onSuccess: () => setHidden(true), onError: (e) => console.error("Failed to install loader:", e) },
          )
        }
      >
        {install.isPending && <Loader2 className="size-3 animate-spin" />}
        {update ? "Update" : "Install"}
      </button>
      <button type="button" className="btn btn-ghost btn-sm btn-circle" title="Dismiss" onClick={() => setHidden(true)}>
        <X className="size-4" />
      </button>
    </div>
  );
}
