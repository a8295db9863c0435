// The main window's root. For now a shell that shows the product, the service
// the core is configured for and the way to the settings window; the views
// come in over it.
import { useEffect, useState } from "react";
import { Settings } from "lucide-react";
import { call } from "../shared/commands";
import { getApiBaseUrl } from "../shared/apiBase";
import { APP_VERSION } from "../shared/version";
import { UiLog } from "./uiLog";

type CoreState = { state: "waiting" } | { state: "ok"; url: string } | { state: "error"; error: string };

export default function AppRoot() {
  const [core, setCore] = useState<CoreState>({ state: "waiting" });

  useEffect(() => {
    getApiBaseUrl().then(
      (url) => setCore({ state: "ok", url }),
      (e: unknown) => setCore({ state: "error", error: String(e) }),
    );
  }, []);

  const openSettings = () => {
    call("open_settings_window").catch((e: unknown) => UiLog.error("SETTINGS", "Failed to open settings: ", String(e)));
  };

  return (
    <div className="flex h-screen flex-col bg-base-200 text-base-content">
      <header className="navbar nav-shadow bg-base-100 px-4">
        <span className="flex-1 text-xl font-bold text-primary">Corvanta</span>
        <button type="button" className="btn btn-ghost btn-sm" onClick={openSettings} id="open-settings">
          <Settings size={16} aria-hidden="true" />
          Settings
        </button>
      </header>
      <main className="flex flex-1 flex-col items-center justify-center gap-3 overflow-auto p-6">
        <img src="/corvanta-logo.svg" alt="" className="h-16 w-16" />
        <h1 className="text-3xl font-bold">Corvanta</h1>
        <p className="text-sm opacity-70">Version {APP_VERSION}</p>
        <p id="core-status" data-state={core.state} className={core.state === "error" ? "text-error" : "text-sm opacity-70"}>
          {core.state === "waiting" && "Connecting to the core..."}
          {core.state === "ok" && `Service: ${core.url}`}
          {core.state === "error" && `Core unavailable: ${core.error}`}
        </p>
      </main>
    </div>
  );
}
