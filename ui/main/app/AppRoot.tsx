// The main window's root: the start-up, the deep links, the first-run steps
// and the signed-in or signed-out layout.
import { lazy, Suspense, useEffect, useState } from "react";
import { AuthTokenStorage } from "../../shared/authTokens";
import { events, listen, type UnlistenFn } from "../../shared/ipc";
import { queryClient } from "../../shared/queryClient";
import { useStore } from "./store";
import { LoginScreen } from "../account/LoginScreen";
import { ProfileCompletionDialog } from "../account/ProfileCompletionDialog";
import { hasName } from "../account/userNames";
import { MyToolsView } from "../tools/MyToolsView";
import { UiLog } from "../uiLog";
import { AnalyticsConsentModal } from "./AnalyticsConsentModal";
import { loggableLink } from "./deepLinks";
import { routeDeepLinks } from "./deepLinkRouter";
import { DependencyInstallOverlay } from "./DependencyInstallOverlay";
import { errorText } from "../../shared/errorText";
import { NavBar } from "./NavBar";
import { startLinks } from "./native";
import { beginOnboarding } from "./onboarding";
import { installerStatusLine, runStartupChain, setupDependencies, type InstallOverlay } from "./startup";

const GeneratePage = lazy(() => import("../chat/GeneratePage"));
const LibraryView = lazy(() => import("../library/LibraryView"));

export interface AuthFailure {
  message: string;
  seq: number;
}

function unlisten(list: Promise<UnlistenFn>[]) {
  for (const u of list) u.then((f) => f()).catch(() => {});
}

function CurrentView() {
  const view = useStore((s) => s.currentView);
  if (view === "generate" || view === "library") {
    return (
      <Suspense fallback={<div className="flex flex-1 items-center justify-center"><span className="loading loading-spinner" /></div>}>
        {view === "generate" ? <GeneratePage /> : <LibraryView />}
      </Suspense>
    );
  }
  return <MyToolsView />;
}

// The start-up runs once per load of the window, also when the root's
// effects run twice (strict mode in development). The start list holds only
// this process's own arguments and an event only a later launch's, so each is
// routed as it comes: the same link may rightly arrive again (a loader's
// error link is the same text each time the same tool fails).
let startupBegun = false;

export function AppRoot() {
  const isAuthenticated = useStore((s) => s.isAuthenticated);
  const authUser = useStore((s) => s.authUser);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const [installStatus, setInstallStatus] = useState("");
  const [consentOpen, setConsentOpen] = useState(false);
  const [profileToken, setProfileToken] = useState<string | null>(null);
  const [authFailure, setAuthFailure] = useState<AuthFailure | null>(null);
  const installHooks: InstallOverlay = { setInstalling, setStatus: setInstallStatus, setError: setInstallError };
  // Start-up: the start links and the chain begin together, once per load;
  // the listeners live as long as the root.
  useEffect(() => {
    const hooks = {
      onAuthFailure: (message: string) => setAuthFailure((f) => ({ message, seq: (f?.seq ?? 0) + 1 })),
    };
    const unlisteners: Promise<UnlistenFn>[] = [
      listen(events.deepLinkNewUrl, (e) => {
        void routeDeepLinks(Array.isArray(e.payload) ? e.payload : [], hooks);
      }),
      listen(events.deepLinkReceived, (e) => {
        const link = String(e.payload);
        UiLog.info("DEEP LINK", "Received from single instance: " + loggableLink(link));
        void routeDeepLinks([link], hooks);
      }),
      listen(events.bedrockTokenGenerated, (e) => {
        UiLog.info("BEDROCK TOKEN", "Short-term Bedrock token generated (length: " + e.payload?.token_length + ")");
      }),
      listen(events.loaderStatusChanged, () => {
        void queryClient.invalidateQueries({ queryKey: ["loaderStatus"] });
      }),
      listen(events.claudeModeChanged, () => {
        void useStore.getState().getClaudeMode();
      }),
      // The installer's own lines, as it writes them, in place of the fixed text.
      listen(events.claudeInstallProgress, (e) => {
        const line = installerStatusLine(String(e.payload?.line ?? ""));
        if (line) setInstallStatus(line);
      }),
    ];
    if (startupBegun) return () => unlisten(unlisteners);
    startupBegun = true;
    startLinks()
      .then((links) => {
        if (links.length > 0) return routeDeepLinks(links, hooks);
      })
      .catch((e) => {
        UiLog.error("DEEP LINK", "Failed to read start links: " + errorText(e));
      });
    void runStartupChain(installHooks);
    return () => unlisten(unlisteners);
    // Once per mount: installHooks holds only state setters, which never change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // First-run onboarding, each time a user becomes signed in.
  useEffect(() => {
    if (!isAuthenticated) return;
    let live = true;
    void beginOnboarding().then((open) => {
      if (open && live) setConsentOpen(true);
    });
    return () => {
      live = false;
    };
  }, [isAuthenticated]);

  // Profile completion while the signed-in user has no name.
  useEffect(() => {
    if (!isAuthenticated || !authUser || hasName(authUser)) {
      setProfileToken(null);
      return;
    }
    UiLog.info("PROFILE", "User name is missing, showing profile completion dialog");
    let live = true;
    void AuthTokenStorage.getStoredTokens().then((tokens) => {
      if (!live) return;
      if (!tokens?.id_token) {
        console.error("No ID token available for profile update");
        return;
      }
      setProfileToken(tokens.id_token);
    });
    return () => {
      live = false;
    };
  }, [isAuthenticated, authUser]);

  const retryInstall = () => {
    setInstallError(null);
    setInstallStatus("Installing Claude Code...");
    setInstalling(true);
    void setupDependencies(installHooks);
  };
  const overlay = (
    <DependencyInstallOverlay installing={installing} error={installError} status={installStatus} onRetry={retryInstall} />
  );
  if (!isAuthenticated) {
    return (
      <>
        <LoginScreen authFailure={authFailure} />
        {overlay}
      </>
    );
  }
  return (
    <div className="flex h-screen flex-col overflow-hidden bg-base-200">
      <NavBar />
      <main className="flex min-h-0 flex-1 flex-col overflow-hidden">
        <CurrentView />
      </main>
      <AnalyticsConsentModal open={consentOpen} onComplete={() => setConsentOpen(false)} />
      {profileToken && (
        <ProfileCompletionDialog
          accessToken={profileToken}
          onComplete={(name) => {
            UiLog.info("PROFILE", "Profile completed with name: " + name);
            setProfileToken(null);
          }}
        />
      )}
      {overlay}
    </div>
  );
}

export default AppRoot;
