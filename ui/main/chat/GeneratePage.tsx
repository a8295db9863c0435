// The builder page: the chat, with the Backups panel in a column at its right.
import { useEffect } from "react";
import { useStore } from "../app/store";
import { BackupsPanel } from "./BackupsPanel";
import { BuilderChat } from "./BuilderChat";
import { ensureChatResets, ensureRunListeners, useRunView } from "./chatRuntime";

// Listening starts with the first load of the page and lasts for the window's life.
void ensureRunListeners();
ensureChatResets();

export default function GeneratePage() {
  const showBackupHistory = useStore((s) => s.showBackupHistory);
  const toggleBackupHistory = useStore((s) => s.toggleBackupHistory);
  const activeWorkspaceId = useStore((s) => s.activeWorkspaceId);
  // The list grows in place: its growth redraws the live view alone (MessageList).
  const runMessages = useRunView((s) => s.streamMessages);
  const open = showBackupHistory && activeWorkspaceId !== null;

  useEffect(() => {
    void ensureRunListeners();
  }, []);

  return (
    <div className="flex h-full w-full overflow-hidden" data-testid="generate-page">
      <BuilderChat
        streamMessages={runMessages}
        showBackupHistory={showBackupHistory}
        toggleBackupHistory={toggleBackupHistory}
      />
      <div
        className="shrink-0 overflow-hidden transition-all duration-300 ease-in-out"
        style={{ width: open ? "18rem" : 0, opacity: open ? 1 : 0 }}
      >
        {open && activeWorkspaceId && <BackupsPanel toolId={activeWorkspaceId} onClose={toggleBackupHistory} />}
      </div>
    </div>
  );
}

export { GeneratePage };
