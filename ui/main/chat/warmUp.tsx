// The first message a chat draws pays once for what no later one does: the
// markdown pipeline's set-up, the engine's first compilation of it and of the
// message's own code, and the locale data of its time. That came to most of a
// hundred milliseconds between the first Send click and the next frame, with
// the run's start waiting behind it. Drawing one message off-screen while the
// chat is idle pays for it before anyone waits. The message and the run's
// indicator are drawn in the document, out of sight and out of the
// accessibility tree, and laid out before they are taken away in the same
// task: the engine's first styling and layout of them, and the emoji font of
// "Starting generation", cost the first send another ten milliseconds when
// they were drawn detached.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { MessageBubble } from "./MessageBubble";
import { ThinkingIndicator } from "./ThinkingIndicator";

let warmed = false;

function warmNow(): void {
  const host = document.createElement("div");
  host.setAttribute("aria-hidden", "true");
  host.style.cssText = "position:fixed;top:0;left:-10000px;width:40rem;height:20rem;contain:strict;pointer-events:none";
  document.body.appendChild(host);
  const root = createRoot(host);
  try {
    flushSync(() =>
      root.render(
        <>
          <MessageBubble message={{ id: "warm-up", role: "user", content: "A **warm-up** of `the` chat\n\n- drawn once", timestamp: 0 }} />
          <ThinkingIndicator isInitializing />
        </>,
      ),
    );
    void host.offsetHeight; // styled and laid out now, never painted
  } finally {
    root.unmount();
    host.remove();
  }
}

type IdleWindow = { requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number; cancelIdleCallback?: (id: number) => void };

/** Draws one message off-screen once the page is idle, once per page; the returned function cancels a warm-up not yet run. */
export function warmMessageDrawing(): () => void {
  if (warmed || typeof document === "undefined") return () => {};
  const run = () => {
    if (warmed) return;
    warmed = true;
    try {
      warmNow();
    } catch {
      // Only a head start: the first real message draws as it always did.
    }
  };
  const w = window as unknown as IdleWindow;
  if (w.requestIdleCallback && w.cancelIdleCallback) {
    const id = w.requestIdleCallback(run, { timeout: 1000 });
    return () => w.cancelIdleCallback?.(id);
  }
  const id = window.setTimeout(run, 200);
  return () => window.clearTimeout(id);
}
