// The builder chat: picking the host program, writing requests in build or plan
// mode with images, executing a plan, answering questions, and the tool header.
import { ChevronLeft, Clock, FolderOpen, ImagePlus, Pencil, Send, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call } from "../../shared/commands";
import type { SoftwareType } from "../../shared/commands";
import { plugin } from "../../shared/ipc";
import { useStore } from "../app/store";
import { UiLog } from "../uiLog";
import { appInfo, chatRuns, core, storeView, useRunView } from "./chatRuntime";
import { ChatAnnouncer } from "./ChatAnnouncer";
import { MessageList } from "./MessageList";
import { newMessageId } from "./messageIds";
import { fileName } from "./requestText";
import { executePlan, sendMessage, type SendContext } from "./sendMessage";
import { warmMessageDrawing } from "./warmUp";
import { refreshLoginCommand } from "./loginCommand";
import { softwareLabel } from "../../shared/softwareLabel";
import { byokSetupNotice } from "./software";
import { EditToolDialog } from "./EditToolDialog";
import { LoaderBanner } from "./LoaderBanner";
import { SoftwareLogo } from "./SoftwareLogo";
import { SoftwarePicker } from "./SoftwarePicker";
import type { ClaudeStreamMessage } from "./streamTypes";

const NO_MESSAGES: ClaudeStreamMessage[] = [];

export interface BuilderChatProps {
  streamMessages: ClaudeStreamMessage[];
  showBackupHistory: boolean;
  toggleBackupHistory: () => void;
}

export function BuilderChat({ streamMessages, showBackupHistory, toggleBackupHistory }: BuilderChatProps) {
  const messages = useStore((s) => s.messages);
  const selectedSoftware = useStore((s) => s.selectedSoftware);
  const activeWorkspaceId = useStore((s) => s.activeWorkspaceId);
  const isEditingTool = useStore((s) => s.isEditingTool);
  const currentTool = useStore((s) => s.currentTool);
  const prefillInput = useStore((s) => s.prefillInput);
  const claudeMode = useStore((s) => s.claudeMode);
  const isGenerating = useRunView((s) => s.isGenerating);
  const runWorkspaceId = useRunView((s) => s.runWorkspaceId);

  const [input, setInput] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [picked, setPicked] = useState(false);
  const [chatMode, setChatMode] = useState<"generate" | "plan">("generate");
  const [editing, setEditing] = useState(false);
  const softwareChosen = picked || isEditingTool || activeWorkspaceId !== null;
  const composer = useRef({ input, images });
  composer.current = { input, images };
  // What a send takes is what stands in the box at that moment, which may be
  // ahead of the last render on a busy page.
  const box = useRef<HTMLTextAreaElement>(null);
  const endRef = useRef<HTMLDivElement>(null);

  // Only the open tool's own run is shown live.
  const ownRun = runWorkspaceId === null || runWorkspaceId === activeWorkspaceId;
  const liveMessages = ownRun ? streamMessages : NO_MESSAGES;

  const ctx: SendContext = useMemo(
    () => ({
      store: storeView,
      core,
      log: UiLog,
      app: appInfo,
      runs: chatRuns,
      input: () => box.current?.value ?? composer.current.input,
      images: () => composer.current.images,
      clearComposer: () => {
        setInput("");
        setImages([]);
      },
      clearInput: () => setInput(""),
    }),
    [],
  );

  const send = useCallback((plan: boolean, override?: string) => void sendMessage(ctx, plan, override), [ctx]);
  const answer = useCallback((text: string) => send(true, text), [send]);
  const onExecutePlan = useCallback(() => void executePlan(ctx), [ctx]);

  useEffect(() => {
    void useStore.getState().getClaudeMode();
  }, []);

  // The first message's one-time costs paid while the chat is idle.
  useEffect(() => warmMessageDrawing(), []);

  // The tool's folder looked up ahead, so that a send starts its run at once.
  useEffect(() => {
    if (activeWorkspaceId) useStore.getState().prefetchWorkspacePath(activeWorkspaceId);
  }, [activeWorkspaceId]);

  useEffect(() => {
    if (prefillInput === null) return;
    setInput(prefillInput);
    useStore.getState().setPrefillInput(null);
  }, [prefillInput]);

  useEffect(() => {
    if (!softwareChosen || claudeMode !== "byok") return;
    call("check_claude_authenticated")
      .then(async (ok) => {
        // Read at every check: the run errors name it too, and the installation may have changed.
        const login = await refreshLoginCommand();
        if (!ok) useStore.getState().addMessage({ id: newMessageId("byok-setup-"), role: "system", content: byokSetupNotice(login), timestamp: Date.now() });
      })
      .catch((e) => UiLog.error("BYOK CHECK", "Failed to check Claude auth: " + String(e)));
  }, [claudeMode, softwareChosen]);

  // To the end on the next frame when the chat or the shown run list changes.
  // The run list grows in place; its growth is watched here outside rendering,
  // so that a run draws only the live view again, not the whole chat.
  useEffect(() => {
    let id = 0;
    const scroll = () => {
      cancelAnimationFrame(id);
      id = requestAnimationFrame(() => endRef.current?.scrollIntoView?.({ behavior: "smooth", block: "end" }));
    };
    scroll();
    const off = chatRuns.view.subscribe((s, prev) => {
      if (s.streamLength !== prev.streamLength && s.streamMessages === liveMessages) scroll();
    });
    return () => {
      off();
      cancelAnimationFrame(id);
    };
  }, [messages, liveMessages]);

  const pick = async (s: SoftwareType) => {
    const st = useStore.getState();
    st.setSelectedSoftware(s);
    setPicked(true);
    if (st.isEditingTool || st.activeWorkspaceId) return;
    try {
      const id = await st.createToolWorkspace(s);
      UiLog.info("WORKSPACE", "Created: " + id);
    } catch (e) {
      console.error("Failed to create tool workspace:", e);
      setPicked(false);
    }
  };

  const attach = async () => {
    try {
      const chosen = await plugin("plugin:dialog|open", {
        multiple: true,
        filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp"] }],
      });
      if (chosen === null) return;
      const paths = Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length === 0) return;
      setImages((list) => [...list, ...paths]);
      UiLog.info("IMAGE", "Selected " + paths.length + " image(s)");
    } catch (e) {
      UiLog.error("IMAGE", "Failed to select images: " + String(e));
    }
  };

  const openFolder = async () => {
    if (!currentTool) return;
    try {
      const path = await useStore.getState().getWorkspacePath(currentTool.workspaceId ?? currentTool.id);
      await call("open_folder_native", { path });
    } catch (e) {
      console.error("Failed to open folder:", e);
    }
  };

  const label = softwareLabel(selectedSoftware);
  const plan = chatMode === "plan";
  const title = currentTool?.name || (activeWorkspaceId ? "New " + label + " Tool" : "Untitled Tool");
  const placeholder = isEditingTool
    ? "What would you like to change or add to " + (currentTool?.name || "this tool") + "?"
    : plan
      ? "Describe the " + label + " tool you want to build. I'll help you plan before generating code..."
      : "Let's generate your " + label + " tool! Describe what you want to create...";

  return (
    <div className={"flex h-full min-w-0 flex-1 flex-col " + (plan ? "bg-info/10" : "bg-success/10")} data-testid="builder-chat" data-mode={chatMode}>
      {!softwareChosen ? (
        <SoftwarePicker onPick={(s) => void pick(s)} />
      ) : (
        <>
          <header className="flex items-center gap-2 border-b border-base-300 px-4 py-2">
            <div className="flex size-8 shrink-0 items-center justify-center overflow-hidden rounded-md bg-base-200">
              <SoftwareLogo software={selectedSoftware} className="size-6" />
            </div>
            <h1 className="truncate font-semibold" data-testid="chat-title">
              {title}
            </h1>
            {claudeMode === "byok" ? (
              <button
                type="button"
                className="badge badge-info cursor-pointer"
                title="BYOK — using your own Claude API key. Click to change in Settings."
                onClick={() => void call("open_settings_window").catch((e) => console.error(e))}
              >
                BYOK
              </button>
            ) : (
              <button
                type="button"
                className="badge badge-success cursor-pointer"
                title="Managed — Corvanta's hosted service runs Claude for you. Click to change in Settings."
                onClick={() => void call("open_settings_window").catch((e) => console.error(e))}
              >
                Managed
              </button>
            )}
            {currentTool && (
              <>
                <button type="button" className="btn btn-ghost btn-sm btn-circle" title="Edit tool name and description" onClick={() => setEditing(true)}>
                  <Pencil className="size-4" />
                </button>
                <button type="button" className="btn btn-ghost btn-sm btn-circle" title="Open folder" onClick={() => void openFolder()}>
                  <FolderOpen className="size-4" />
                </button>
              </>
            )}
            {!isEditingTool && !activeWorkspaceId && (
              <button type="button" className="btn btn-ghost btn-xs" onClick={() => setPicked(false)}>
                Change
              </button>
            )}
            <div className="flex-1" />
            {!showBackupHistory && (
              <button type="button" className="btn btn-sm" title="Show Backup History" onClick={toggleBackupHistory}>
                <Clock className="size-4" />
                <span className="hidden md:inline">Backups</span>
                <ChevronLeft className="size-4" />
              </button>
            )}
          </header>
          <LoaderBanner software={selectedSoftware} chosen={softwareChosen} />
          {/* Reached and scrolled from the keyboard too. Contained: its size
          comes from the column, never from the messages, so a message added
          is laid out and painted inside it without the page around it. */}
          <div
            className="min-h-0 flex-1 overflow-y-auto p-4 contain-strict focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-primary"
            tabIndex={0}
            role="region"
            aria-label="Messages"
            data-testid="message-area"
          >
            <MessageList
              messages={messages}
              streamMessages={liveMessages}
              onGenerateFromPlan={onExecutePlan}
              onChoiceSelected={answer}
              onFormSubmit={answer}
              isGenerating={isGenerating}
              ownRun={isGenerating && ownRun}
            />
            <ChatAnnouncer messages={messages} isGenerating={isGenerating} />
            <div ref={endRef} />
          </div>
          <div className="border-t border-base-300 p-3">
            {images.length > 0 && (
              <div className="mb-2 flex flex-wrap gap-2" data-testid="attachments">
                {images.map((p, i) => (
                  <span key={i} className="badge badge-outline gap-1" title={p}>
                    {fileName(p)}
                    <button type="button" className="btn btn-ghost btn-xs btn-circle" title="Remove image" onClick={() => setImages((l) => l.filter((_, j) => j !== i))}>
                      <X className="size-3" />
                    </button>
                  </span>
                ))}
              </div>
            )}
            <div className="flex items-end gap-2">
              <button type="button" className="btn btn-square" title="Attach images" disabled={isGenerating} onClick={() => void attach()}>
                <ImagePlus className="size-5" />
              </button>
              <textarea
                className="textarea textarea-bordered flex-1"
                rows={3}
                placeholder={placeholder}
                value={input}
                onChange={(e) => setInput(e.target.value)}
                ref={box}
                data-testid="chat-input"
              />
              <div className="flex flex-col items-center gap-2">
                {/* Nothing can be sent before the tool's folder exists; what is typed meanwhile stays. */}
                <button
                  type="button"
                  className="btn btn-primary"
                  disabled={input.trim() === "" || isGenerating || activeWorkspaceId === null}
                  onClick={() => send(plan)}
                >
                  <Send className="size-4" />
                  Send
                </button>
                <label className="flex cursor-pointer items-center gap-1 text-xs">
                  Plan Mode
                  <input
                    type="checkbox"
                    className="toggle toggle-warning toggle-sm"
                    checked={plan}
                    onChange={(e) => setChatMode(e.target.checked ? "plan" : "generate")}
                    aria-label="Plan Mode"
                  />
                </label>
              </div>
            </div>
          </div>
        </>
      )}
      {editing && <EditToolDialog onClose={() => setEditing(false)} />}
    </div>
  );
}
