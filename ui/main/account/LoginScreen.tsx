import { LogIn } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useStore } from "../../shared/store";
import { errorText } from "../app/errorText";

interface Props {
  // The last failed completion of a sign-in; each new one frees the button.
  authFailure?: { message: string; seq: number } | null;
}

export function LoginScreen({ authFailure }: Props) {
  const login = useStore((s) => s.login);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Only failures after this screen appeared count.
  const seenSeq = useRef(authFailure?.seq ?? 0);
  useEffect(() => {
    if (!authFailure || authFailure.seq <= seenSeq.current) return;
    seenSeq.current = authFailure.seq;
    setBusy(false);
    setError(authFailure.message);
  }, [authFailure]);

  const signIn = async () => {
    setBusy(true);
    setError(null);
    try {
      await login();
    } catch (e) {
      console.error("Login failed:", e);
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <div className="flex min-h-screen items-center justify-center bg-gradient-to-br from-base-100 via-base-200 to-base-300 p-4">
      <div className="w-full max-w-md">
        <div className="mb-8 text-center">
          <h1 className="text-5xl font-bold text-primary">Corvanta</h1>
          <p className="mt-2 text-lg opacity-70">Your AI-powered toolkit</p>
        </div>
        <div className="card bg-base-100 shadow-xl">
          <div className="card-body gap-4">
            <h2 className="text-center text-2xl">Welcome</h2>
            {error && (
              <div role="alert" className="alert alert-error text-sm">
                <span>{error}</span>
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
    </div>
  );
}
