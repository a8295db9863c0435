import { useEffect, useState, type ReactNode } from "react";
import { errorText } from "../shared/errorText";
import { AboutSection } from "./AboutSection";
import { AnalyticsToggle, type AnalyticsState } from "./AnalyticsToggle";
import { ClaudeInstallationPicker } from "./ClaudeInstallationPicker";
import { ClaudeModeSelector } from "./ClaudeModeSelector";
import { LoaderPanel } from "./LoaderPanel";
import { APP_VERSION, call, onDownloadProgress, recordUpdateCheck } from "./services";
import type { Installation } from "./installations";

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-2">
      <h2 className="text-lg font-semibold">{title}</h2>
      {children}
    </section>
  );
}

function asAnalytics(value: unknown): AnalyticsState {
  return value === "enabled" || value === "disabled" ? value : "unset";
}

export function SettingsPage() {
  const [analytics, setAnalytics] = useState<AnalyticsState>("unset");
  const [currentPath, setCurrentPath] = useState<string | null>(null);
  const [hasMultiple, setHasMultiple] = useState(false);
  const [newerVersion, setNewerVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [updateError, setUpdateError] = useState<string | null>(null);
  const [installed, setInstalled] = useState(false);
  // The running download's percentage, from the core's progress events.
  const [progress, setProgress] = useState<number | null>(null);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let live = true;
    onDownloadProgress((p) => live && setProgress(p.percent))
      .then((u) => (live ? (unlisten = u) : u()))
      .catch((e) => console.error("Failed to listen for update progress:", e));
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  // Three independent reads: one that fails leaves the others' sections working.
  useEffect(() => {
    let live = true;
    const failed = (e: unknown) => console.error("Failed to initialize settings:", e);
    call("get_claude_binary_path")
      .then((path) => live && setCurrentPath(path))
      .catch(failed);
    call("get_analytics_state")
      .then((state) => live && setAnalytics(asAnalytics(state)))
      .catch(failed);
    call("list_claude_installations")
      .then((list) => live && setHasMultiple(list.length > 1))
      .catch(failed);
    return () => {
      live = false;
    };
  }, []);

  const chooseInstallation = async (inst: Installation) => {
    if (inst.path === currentPath) return;
    const former = currentPath;
    setCurrentPath(inst.path);
    try {
      await call("set_claude_binary_path", { path: inst.path });
    } catch (e) {
      console.error("Failed to save Claude binary path:", e);
      setCurrentPath(former);
    }
  };

  const switchAnalytics = async (enabled: boolean) => {
    const former = analytics;
    const next: AnalyticsState = enabled ? "enabled" : "disabled";
    setAnalytics(next);
    try {
      await call("set_analytics_state", { state: next });
    } catch (e) {
      console.error("Failed to set analytics state:", e);
      setAnalytics(former);
    }
  };

  const checkForUpdates = async () => {
    setChecking(true);
    setUpdateError(null);
    try {
      const version = await call("check_for_updates");
      setNewerVersion(version ?? null);
      recordUpdateCheck();
    } catch (e) {
      console.error("Failed to check for updates:", e);
    } finally {
      setChecking(false);
    }
  };

  const installUpdate = async () => {
    setInstalling(true);
    setUpdateError(null);
    setProgress(null);
    try {
      await call("download_and_install_update");
      setInstalled(true);
    } catch (e) {
      console.error("Failed to download and install update:", e);
      setUpdateError(errorText(e));
    } finally {
      setInstalling(false);
    }
  };

  const restart = async () => {
    try {
      await call("restart_app");
    } catch (e) {
      console.error("Failed to restart app:", e);
    }
  };

  return (
    <div className="min-h-screen bg-base-200 text-base-content">
      <main className="mx-auto max-w-[42rem] space-y-6 p-6">
        {/* The window's title as the page's one top heading, for assistive
            technology; the sections' own headings are what is shown. */}
        <h1 className="sr-only">Corvanta Settings</h1>
        {hasMultiple && (
          <Section title="Tool Generation">
            <div className="rounded-box bg-base-100 p-4 shadow-sm">
              <ClaudeInstallationPicker currentPath={currentPath} onSelect={(inst) => void chooseInstallation(inst)} />
            </div>
          </Section>
        )}
        <Section title="Mode Selection">
          <ClaudeModeSelector />
        </Section>
        <Section title="Loaders">
          <LoaderPanel />
        </Section>
        <Section title="Analytics">
          <AnalyticsToggle state={analytics} onChange={(enabled) => void switchAnalytics(enabled)} />
        </Section>
        <Section title="About">
          <AboutSection
            version={APP_VERSION}
            newerVersion={newerVersion}
            checking={checking}
            installing={installing}
            progress={progress}
            installed={installed}
            updateError={updateError}
            onCheck={() => void checkForUpdates()}
            onUpdate={() => void installUpdate()}
            onRestart={() => void restart()}
          />
        </Section>
      </main>
    </div>
  );
}

export default SettingsPage;
