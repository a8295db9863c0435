import { Bot } from "lucide-react";
import { useMemo, useRef, type ReactNode } from "react";
import { useStore } from "../app/store";
import { useRunView } from "./chatRuntime";
import { MessageBubble } from "./MessageBubble";
import { PlanCard } from "./PlanCard";
import { IncrementalFold } from "./StreamMessageProcessor";
import type { ChatMessage, ClaudeStreamMessage, LiveView } from "./streamTypes";
import { ThinkingIndicator } from "./ThinkingIndicator";

export interface MessageListProps {
  messages: ChatMessage[];
  streamMessages?: ClaudeStreamMessage[];
  onGenerateFromPlan: () => void;
  onChoiceSelected: (choice: string) => void;
  onFormSubmit: (text: string) => void;
  /** A run goes, of any tool: what starts a run is disabled. */
  isGenerating?: boolean;
  /** The run that goes is this chat's own: its indicator shows. */
  ownRun?: boolean;
}

/**
 * The live view of a run list; the fold grows with the list instead of starting
 * over. A run list may grow in place, so its length is part of what is watched.
 */
function useLiveView(streamMessages: ClaudeStreamMessage[], hidden: boolean): LiveView | null {
  const fold = useRef<IncrementalFold | null>(null);
  const previous = useRef<LiveView | null>(null);
  return useMemo(() => {
    if (streamMessages.length === 0 || hidden) {
      previous.current = null;
      return null;
    }
    fold.current ??= new IncrementalFold();
    const v = fold.current.update(streamMessages).liveView();
    if (v !== null) previous.current = v;
    return previous.current;
    // The length is watched on purpose: the list may grow in place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [streamMessages, streamMessages.length, hidden]);
}

/**
 * The live view and its indicator, or `fallback` when neither shows. It alone
 * watches the run list's published length (at most once a frame), so that a
 * run draws only the indicator again, not the chat's messages.
 */
function LiveIndicator({ streamMessages, hidden, ownRun, fallback = null }: { streamMessages: ClaudeStreamMessage[]; hidden: boolean; ownRun: boolean; fallback?: ReactNode }) {
  useRunView((s) => s.streamLength);
  const live = useLiveView(streamMessages, hidden);
  if (live === null && !ownRun) return fallback;
  return <ThinkingIndicator thinking={live?.thinking} todos={live?.todos} retry={live?.retry} isInitializing={ownRun && live === null} />;
}

export function MessageList({ messages, streamMessages = [], onGenerateFromPlan, onChoiceSelected, onFormSubmit, isGenerating = false, ownRun = isGenerating }: MessageListProps) {
  const isEditingTool = useStore((s) => s.isEditingTool);
  const currentTool = useStore((s) => s.currentTool);
  const isPlanMode = useStore((s) => s.isPlanMode);
  const planComplete = useStore((s) => s.planComplete);
  const lastPlan = useStore((s) => s.lastPlan);
  const hidden = isPlanMode && planComplete;

  let latestAssistant = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "assistant") {
      latestAssistant = i;
      break;
    }
  }
  if (messages.length === 0 && !planComplete) {
    return (
      <div className="flex h-full flex-col gap-4">
        <LiveIndicator
          streamMessages={streamMessages}
          hidden={hidden}
          ownRun={ownRun}
          fallback={
            <div className="flex flex-1 flex-col items-center justify-center gap-2 py-16 text-center" data-testid="empty-state">
              <Bot className="size-16 opacity-20" />
              <p className="text-lg font-medium">Start a conversation</p>
              <p className="text-sm opacity-70">
                {isEditingTool
                  ? "What would you like to change or add to " + (currentTool?.name || "this tool") + "?"
                  : "Describe the tool you want to create for your software"}
              </p>
            </div>
          }
        />
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-4">
      {messages.map((m, i) => (
        <MessageBubble
          key={m.id}
          message={m}
          onChoiceSelected={onChoiceSelected}
          onFormSubmit={onFormSubmit}
          chipsDisabled={isGenerating || i !== latestAssistant}
        />
      ))}
      {messages.length > 0 && <LiveIndicator streamMessages={streamMessages} hidden={hidden} ownRun={ownRun} />}
      {planComplete && lastPlan && <PlanCard planContent={lastPlan} onGenerate={onGenerateFromPlan} isGenerating={isGenerating} />}
    </div>
  );
}
