// Tells assistive technology, politely, of each reply and notice the chat
// receives (an error, a saved tool), once it is complete: a reply still
// streaming is read when its run ends. Messages shown before are not read.
// Each is read as the chat shows it, not as its markdown is written.
import { useEffect, useRef, useState } from "react";
import type { ChatMessage } from "../../shared/types";
import { shownText } from "./shownText";

const LIMIT = 1000;

export function ChatAnnouncer({ messages, isGenerating }: { messages: ChatMessage[]; isGenerating: boolean }) {
  const announced = useRef<Set<string> | null>(null);
  announced.current ??= new Set(messages.map((m) => m.id));
  const [text, setText] = useState("");
  useEffect(() => {
    const seen = announced.current!;
    const complete = isGenerating ? messages.slice(0, -1) : messages;
    const fresh = complete.filter((m) => m.role !== "user" && !seen.has(m.id));
    if (fresh.length === 0) return;
    for (const m of fresh) seen.add(m.id);
    setText(fresh.map((m) => shownText(m.content)).join("\n").slice(0, LIMIT));
  }, [messages, isGenerating]);
  return (
    <div role="status" aria-live="polite" className="sr-only" data-testid="chat-announcer">
      {text}
    </div>
  );
}
