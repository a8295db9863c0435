import { LogIn } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useStore } from "../app/store";
import { errorText } from "../../shared/errorText";

// How long the button shows "Opening login page..." at most once the browser
// has the login page.
export const LOGIN_RETRY_AFTER_MS = 15000;

// A failure as the screen shows it: an address it quotes (the sign-in page's,
// hundreds of characters long) is named instead of shown.
export function loginErrorText(text: string): string {
  const named = text.replace(/\b[a-z][a-z0-9+.-]*:\/\/[^\s"']+?(?=[:,;.]?(?:\s|$))/gi, "the sign-in page").trim();
  return named === "" ? "The sign-in page could not be opened." : named;
}

interface Props {
  // The last failed completion of a sign-in; each new one frees the button.
  authFailure?: { message: string; seq: number } | null;
}

export function LoginScreen({ authFailure }: Props) {
  const login = useStore((s) => s.login);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const storedFailure = useStore((s) => s.storedSignInFailure);
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => setNotice(storedFailure), [storedFailure]);

  // Only failures after this screen appeared count.
  const seenSeq = useRef(authFailure?.seq ?? 0);
  useEffect(() => {
    if (!authFailure || authFailure.seq <= seenSeq.current) return;
    seenSeq.current = authFailure.seq;
    handedOver.current?.();
    setBusy(false);
    setError(authFailure.message);
  }, [authFailure]);

  // Once the login page is with the browser, the button waits for the sign-in
  // to come back; when the window has the focus again, or after a short wait,
  // it is usable again, so that a browser that never came back (offline, no
  // handler of corvanta:// links) does not need a restart.
  const handedOver = useRef<(() => void) | null>(null);
  useEffect(() => () => handedOver.current?.(), []);
  const waitForReturn = () => {
    let left = false;
    const onBlur = () => {
      left = true;
    };
    const onFocus = () => {
      if (left) release();
    };
    const timer = window.setTimeout(() => release(), LOGIN_RETRY_AFTER_MS);
    const release = () => {
      window.clearTimeout(timer);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("focus", onFocus);
      handedOver.current = null;
      setBusy(false);
    };
    window.addEventListener("blur", onBlur);
    window.addEventListener("focus", onFocus);
    handedOver.current = release;
  };

  const signIn = async () => {
    handedOver.current?.();
    setBusy(true);
    setError(null);
    setNotice(null);
    const failuresBefore = seenSeq.current;
    try {
      await login();
      // A completion that failed meanwhile has freed the button already.
      if (seenSeq.current === failuresBefore) waitForReturn();
    } catch (e) {
      console.error("Login failed:", e);
      // The failure of the sign-in that came back meanwhile says more than a
      // late complaint of the opener; it stays.
      if (seenSeq.current === failuresBefore) setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <main className="flex min-h-screen items-center justify-center bg-gradient-to-br from-base-100 via-base-200 to-base-300 p-4">
      <div className="w-full max-w-md">
        <div className="mb-8 text-center">
          <h1 className="text-5xl font-bold text-primary">Corvanta</h1>
          <p className="mt-2 text-lg opacity-70">Your AI-powered toolkit</p>
        </div>
        <div className="card bg-base-100 shadow-xl">
          <div className="card-body gap-4">
            <h2 className="text-center text-2xl">Welcome</h2>
            {notice && (
              <div role="alert" className="alert alert-warning text-sm" data-testid="stored-sign-in-failure">
                <span className="min-w-0 [overflow-wrap:anywhere]">
                  {notice}
                  {/[.!?]$/.test(notice) ? "" : "."} Sign in again.
                </span>
              </div>
            )}
            {error && (
              <div role="alert" className="alert alert-error text-sm">
                <span className="min-w-0 [overflow-wrap:anywhere]">{loginErrorText(error)}</span>
              </div>
            )}
            <button className="btn btn-primary btn-lg w-full" disabled={busy} onClick={signIn}>
              {busy ? (
                <>
                  <span className="loading loading-spinner loading-sm" />
                  Opening login page...
                </>
              ) : (
                <>
                  <LogIn size={20} />
                  Log In / Sign Up
                </>
              )}
            </button>
          </div>
        </div>
        <p className="mt-6 text-center text-sm opacity-70">Need help? Contact your administrator.</p>
      </div>
    </main>
  );
}
