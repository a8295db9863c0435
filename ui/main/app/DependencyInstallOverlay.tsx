import { AlertCircle, Loader2 } from "lucide-react";
import { Modal } from "../../shared/Modal";
import { onWindows } from "./startup";

const INSTALL_COMMAND = onWindows()
  ? "irm https://claude.ai/install.ps1 | iex"
  : "curl -fsSL https://claude.ai/install.sh | bash";

interface Props {
  installing: boolean;
  error: string | null;
  status: string;
  // Runs the failed step again.
  onRetry(): void;
}

// Covers the window while Claude Code (or Git) is installed, and for the rest
// of the run when that failed.
export function DependencyInstallOverlay({ installing, error, status, onRetry }: Props) {
  if (!installing && !error) return null;
  return (
    // No key closes it: it stays while installing, and after a failure.
    <Modal
      level={2}
      label={error ? "Installation Failed" : "Installing Dependencies"}
      cover="fixed inset-0 z-[1100] flex items-center justify-center bg-base-300"
      testId="install-overlay"
    >
      <div className="flex w-full max-w-md flex-col items-center gap-4 p-6 text-center">
        {error ? (
          <>
            <div className="flex h-20 w-20 items-center justify-center rounded-full bg-error/20 text-error">
              <AlertCircle size={48} />
            </div>
            <h2 className="text-2xl font-bold">Installation Failed</h2>
            <p className="whitespace-pre-wrap break-words">{error}</p>
            <div className="w-full rounded-box bg-base-200 p-4 text-left">
              <h3 className="mb-2 font-semibold">Manual Installation</h3>
              <p className="mb-2 text-sm">Please install Claude Code manually by running:</p>
              {/* Broken at blanks only, so that no word of the command is split. */}
              <code className="block whitespace-pre-wrap break-words rounded bg-base-100 p-2 font-mono text-sm">
                {INSTALL_COMMAND}
              </code>
              <p className="mt-2 text-sm">Then restart Corvanta.</p>
            </div>
            <button className="btn btn-primary" onClick={onRetry}>
              Retry
            </button>
          </>
        ) : (
          <>
            <Loader2 size={48} className="animate-spin text-primary" />
            <h2 className="text-2xl font-bold">Installing Dependencies</h2>
            <p className="whitespace-pre-wrap break-words" aria-live="polite">
              {status}
            </p>
            <p className="text-sm opacity-70">This may take a few moments</p>
          </>
        )}
      </div>
    </Modal>
  );
}
