// Measures the builder page under a long run; prints a table, asserts nothing.
import type { Server } from "node:http";
import { afterAll, beforeAll, it } from "vitest";
import { launch, type Browser } from "../../ui/test-support/harness";
import { buildAndServeChatPage, CHAT_PAGE } from "../../ui/test-support/chat-page/build";
import { foldRun, IncrementalFold } from "../../ui/main/chat/StreamMessageProcessor";
import type { ClaudeStreamMessage } from "../../ui/main/chat/streamTypes";

const N = Number(process.env.CHAT_BENCH_MESSAGES ?? 100000);
const WS = "0b6a3c52-1f7e-4d2a-9b8c-5e4f3a2b1c0d";

// A run shaped like a real one: text in small pieces, tool calls and results,
// task list updates, usage reports.
export function syntheticRun(n: number): ClaudeStreamMessage[] {
  const out: ClaudeStreamMessage[] = [];
  for (let i = 0; out.length < n; i++) {
    const k = i % 20;
    if (k < 12) out.push({ type: "text", content: "word" + i + " " });
    else if (k === 12) out.push({ type: "tool_use", name: "Edit", parameters: { file_path: "/t/tool.py", old_string: "a", new_string: "b" + i } });
    else if (k === 13) out.push({ type: "tool_result", tool_name: "toolu_" + i, result: "ok" });
    else if (k === 14)
      out.push({ type: "tool_use", name: "TodoWrite", parameters: { todos: [{ content: "Step " + i, status: "in_progress", activeForm: "Doing step " + i }, { content: "Next", status: "pending" }] } });
    else if (k === 15) out.push({ type: "usage", input_tokens: 3, output_tokens: 10, cache_write_tokens: null, cache_read_tokens: 100, total_cost: null });
    else out.push({ type: "text", content: "more " });
  }
  return out;
}

let server: Server;
let origin = "";
let browser: Browser;

beforeAll(async () => {
  ({ origin, server } = await buildAndServeChatPage("ui-chat-bench"));
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

function rate(count: number, ms: number) {
  return Math.round((count / ms) * 1000).toLocaleString("en-US");
}

it("folds and draws a long run", async () => {
  const run = syntheticRun(N);
  const rows: [string, string][] = [];

  // In node: the incremental fold, and the whole fold on every message (on a short prefix: it is quadratic).
  let t = performance.now();
  const inc = new IncrementalFold();
  const list: ClaudeStreamMessage[] = [];
  for (const m of run) {
    list.push(m);
    inc.update(list).liveView();
  }
  rows.push(["incremental fold + live view, node (msg/s)", rate(N, performance.now() - t)]);
  const prefix = Math.min(N, 5000);
  t = performance.now();
  for (let i = 1; i <= prefix; i++) foldRun(run.slice(0, i));
  rows.push([`whole fold per message, first ${prefix} messages, node (msg/s)`, rate(prefix, performance.now() - t)]);

  const page = await browser.context.newPage();
  // A bridge inside the page, answering at once like the frame's own, so that
  // what is measured is the page and not a test bridge in another process.
  await page.addInitScript(() => {
    const w = window as unknown as Record<string, unknown>;
    const answers: Record<string, unknown> = {
      get_current_claude_mode: "byok",
      check_claude_authenticated: true,
      get_loader_status: { statuses: [] },
      "plugin:credentials|get": null,
    };
    const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
    let next = 1;
    w.__fakeBridgeDeliver = (event: string, payload: unknown) => {
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
    };
    w.__corvanta = Object.freeze({
      invoke: (cmd: string) => Promise.resolve(cmd in answers ? answers[cmd] : null),
      listen: (event: string, handler: (e: unknown) => void) => {
        const id = next++;
        listeners.set(id, { event, handler });
        return Promise.resolve(() => void listeners.delete(id));
      },
      emit: () => Promise.resolve(),
      convertFileSrc: (p: string) => "asset://localhost/" + encodeURIComponent(p),
      os: "linux",
    });
    // The log's console lines would otherwise each travel to the test process.
    console.log = () => {};
  });
  await page.goto(origin + CHAT_PAGE + "?state=" + encodeURIComponent(JSON.stringify({ activeWorkspaceId: WS, selectedSoftware: "blender", isPlanMode: false })));
  await page.getByTestId("chat-input").waitFor();

  // Every message is its own task, as the frame delivers each event by itself.
  const result = await page.evaluate(
    async ({ run, withHandlers }) => {
      const w = window as unknown as { __fakeBridgeDeliver: (e: string, p: unknown) => void };
      const deliver = withHandlers ? w.__fakeBridgeDeliver : () => {};
      const channel = new MessageChannel();
      let frames = 0;
      let counting = true;
      const frame = () => {
        frames++;
        if (counting) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const start = performance.now();
      if (withHandlers) deliver("claude:session-started", { is_planning: false, project_path: "/p", prompt: "p" });
      await new Promise<void>((done) => {
        let i = 0;
        channel.port1.onmessage = () => {
          deliver("claude:stream", run[i]);
          i++;
          if (i < run.length) channel.port2.postMessage(0);
          else done();
        };
        channel.port2.postMessage(0);
      });
      const delivered = performance.now() - start;
      // Until the last message is drawn.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const drawn = performance.now() - start;
      counting = false;
      const shown = document.querySelector("[data-testid=thinking-text]")?.textContent?.length ?? 0;
      return { delivered, drawn, frames, shown };
    },
    { run, withHandlers: false },
  );
  rows.push(["raw event rate the page receives, no handlers (msg/s)", rate(N, result.delivered)]);

  const drawnRun = await page.evaluate(
    async ({ run }) => {
      const w = window as unknown as { __fakeBridgeDeliver: (e: string, p: unknown) => void };
      const channel = new MessageChannel();
      let frames = 0;
      let counting = true;
      let worst = 0;
      let last = performance.now();
      const frame = (now: number) => {
        frames++;
        worst = Math.max(worst, now - last);
        last = now;
        if (counting) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const start = performance.now();
      w.__fakeBridgeDeliver("claude:session-started", { is_planning: false, project_path: "/p", prompt: "p" });
      await new Promise<void>((done) => {
        let i = 0;
        channel.port1.onmessage = () => {
          w.__fakeBridgeDeliver("claude:stream", run[i]);
          i++;
          if (i < run.length) channel.port2.postMessage(0);
          else done();
        };
        channel.port2.postMessage(0);
      });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const drawn = performance.now() - start;
      counting = false;
      const shown = document.querySelector("[data-testid=thinking-text]")?.textContent?.length ?? 0;
      return { drawn, frames, worst, shown };
    },
    { run },
  );
  rows.push(["folded and drawn in the page (msg/s)", rate(N, drawnRun.drawn)]);
  rows.push(["frames drawn during the run", String(drawnRun.frames) + " in " + Math.round(drawnRun.drawn) + " ms (" + rate(drawnRun.frames, drawnRun.drawn) + "/s)"]);
  rows.push(["longest gap between frames (ms)", String(Math.round(drawnRun.worst))]);
  rows.push(["live text length at the end (chars)", String(drawnRun.shown)]);

  const width = Math.max(...rows.map((r) => r[0].length));
  console.log(`\nBuilder page, a run of ${N.toLocaleString("en-US")} stream messages\n` + rows.map(([k, v]) => k.padEnd(width) + "  " + v).join("\n") + "\n");
});
