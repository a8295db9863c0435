// The settings window's root; its sections come in over it.
import { APP_VERSION } from "../shared/version";

export default function SettingsRoot() {
  return (
    <div className="min-h-screen bg-base-200 p-6 text-base-content">
      <h1 className="text-2xl font-bold" id="settings-title">
        Settings
      </h1>
      <p className="mt-2 text-sm opacity-70">Corvanta {APP_VERSION}</p>
    </div>
  );
}
