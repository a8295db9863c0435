import { Bot, User } from "lucide-react";
import { memo } from "react";
import { convertFileSrc } from "../../shared/ipc";
import { ChoiceChips } from "./ChoiceChips";
import { MarkdownView } from "./MarkdownView";
import { QuestionForm } from "./QuestionForm";
import { fileName } from "./requestText";
import type { ChatMessage } from "./streamTypes";

function imageSrc(path: string): string {
  try {
    return convertFileSrc(path);
  } catch {
    return "";
  }
}

function Thumbnails({ paths, alignRight }: { paths: string[]; alignRight: boolean }) {
  return (
    <div className={"mt-2 flex flex-wrap gap-2 " + (alignRight ? "justify-end" : "")}>
      {paths.map((p, i) => {
        const name = fileName(p);
        return (
          <div key={i} className="group relative overflow-hidden rounded-lg border border-base-300" title={p}>
            <img src={imageSrc(p)} alt={name || "Attached image"} className="max-h-48 max-w-80 object-contain" />
            <div className="absolute inset-x-0 bottom-0 hidden truncate bg-black/70 px-2 py-1 text-xs text-white group-hover:block">{name}</div>
          </div>
        );
      })}
    </div>
  );
}

// One formatter for every message: each toLocaleTimeString call sets one up anew.
let timeFormat: Intl.DateTimeFormat | null = null;
const time = (ms: number) => (timeFormat ??= new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" })).format(ms);

export interface MessageBubbleProps {
  message: ChatMessage;
  onChoiceSelected?: (choice: string) => void;
  onFormSubmit?: (text: string) => void;
  chipsDisabled?: boolean;
}

export const MessageBubble = memo(function MessageBubble({ message, onChoiceSelected, onFormSubmit, chipsDisabled = false }: MessageBubbleProps) {
  const images = message.imagePaths ?? [];
  if (message.role === "system") {
    return (
      <div className="my-2 flex justify-center" data-role="system" data-testid="message">
        <div className="min-w-0 max-w-md rounded-lg border border-success/40 bg-success/10 px-4 py-2 text-base-content shadow-sm wrap-anywhere">
          <MarkdownView content={message.content} />
          <div className="mt-1 text-xs opacity-70">{time(message.timestamp)}</div>
        </div>
      </div>
    );
  }
  const user = message.role === "user";
  const groups = message.questionGroups ?? [];
  const choices = message.choices ?? [];
  return (
    <div className={"flex items-start gap-2 " + (user ? "flex-row-reverse" : "")} data-role={message.role} data-testid="message">
      <div
        className={
          "flex size-8 shrink-0 items-center justify-center rounded-full " +
          (user ? "bg-primary text-primary-content" : "bg-neutral text-neutral-content")
        }
      >
        {user ? <User className="size-4" /> : <Bot className="size-4" />}
      </div>
            {/* A word with no place to break (a path, an address) breaks anywhere
          rather than push the bubble past the window's edge. */}
      <div className={"flex min-w-0 max-w-[80%] flex-col " + (user ? "items-end" : "items-start")}>
        <div className={"max-w-full rounded-lg px-4 py-2 wrap-anywhere " + (user ? "bg-primary text-primary-content" : "border border-base-300 bg-base-100")}>
          <MarkdownView content={message.content} className={user ? "text-primary-content" : ""} />
        </div>
        {images.length > 0 && <Thumbnails paths={images} alignRight={user} />}
        <div className="mt-1 text-xs opacity-70">{time(message.timestamp)}</div>
        {!user && groups.length > 0 && onFormSubmit && <QuestionForm groups={groups} onSubmit={onFormSubmit} disabled={chipsDisabled} />}
        {!user && groups.length === 0 && choices.length > 0 && onChoiceSelected && (
          <ChoiceChips choices={choices} onChoiceSelected={onChoiceSelected} disabled={chipsDisabled} />
        )}
      </div>
    </div>
  );
});
