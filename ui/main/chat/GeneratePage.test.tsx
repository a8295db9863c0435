import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { describe, expect, it, onTestFinished, vi } from "vitest";
import { useStore } from "../app/store";
import { fail, sequence } from "../../test-support/fakeBridge";
import { rig } from "../../test-support/setup";
import { flushUiLog } from "../uiLog";
import { chatRuns } from "./chatRuntime";
import GeneratePage from "./GeneratePage";

const WS = "0b6a3c52-1f7e-4d2a-9b8c-5e4f3a2b1c0d";
const tool = { id: WS, workspaceId: WS, name: "Cube Grid", softwareType: "blender" as const, code: "", createdAt: 1, version: 2 };

function script() {
  return {
    get_current_claude_mode: "byok" as const,
    check_claude_authenticated: true,
    get_loader_status: { statuses: [] },
    get_workspace_path: "/tools/" + WS,
    execute_claude_code: null,
    continue_claude_code: null,
    check_git_initialized: false,
    has_unsaved_changes: false,
    log_to_terminal: null,
  };
}

function page() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <GeneratePage />
    </QueryClientProvider>,
  );
}

const settle = () => act(async () => {});

describe("the builder page", () => {
  it("cannot start a second run after it was left and shown again during a run", async () => {
    const r = rig(script());
    useStore.setState({ activeWorkspaceId: WS, selectedSoftware: "blender", claudeMode: "byok" });
    const first = page();
    await settle();
    fireEvent.change(screen.getByTestId("chat-input"), { target: { value: "Cubes" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Send/ })));
    expect(r.bridge.callsOf("execute_claude_code")).toHaveLength(1);
    first.unmount();

    page();
    await settle();
    fireEvent.change(screen.getByTestId("chat-input"), { target: { value: "More cubes" } });
    expect((screen.getByRole("button", { name: /Send/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("thinking-indicator").textContent).toContain("🚀 Starting generation...");

    await act(async () => {
      r.bridge.deliver("claude:session-started", { is_planning: false, project_path: "/p", prompt: "p" });
      r.bridge.deliver("claude:session-ended", { success: false, exit_code: 1 });
    });
    expect(chatRuns.view.getState().isGenerating).toBe(false);
    expect((screen.getByRole("button", { name: /Send/ }) as HTMLButtonElement).disabled).toBe(false);
  });

  // The run list grows in place and only the live view is drawn again: the
  // live text still follows every message, and the area still scrolls to the
  // end as the run grows.
  it("draws the live text of a growing run and scrolls to its end", async () => {
    const r = rig(script());
    const scrolled = vi.fn();
    const own = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = scrolled;
    onTestFinished(() => {
      Element.prototype.scrollIntoView = own;
      void chatRuns.onEnded({ success: false, exit_code: 1 });
    });
    useStore.setState({ activeWorkspaceId: WS, selectedSoftware: "blender", claudeMode: "byok" });
    page();
    await settle();
    fireEvent.change(screen.getByTestId("chat-input"), { target: { value: "Cubes" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Send/ })));
    await act(async () => r.bridge.deliver("claude:session-started", { is_planning: false, project_path: "/p", prompt: "p" }));
    const frames = () => act(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
    let text = "";
    for (let batch = 0; batch < 3; batch++) {
      const before = scrolled.mock.calls.length;
      await act(async () => {
        for (let i = 0; i < 50; i++) {
          const piece = `line ${batch}.${i}\n`;
          text += piece;
          r.bridge.deliver("claude:stream", { type: "text", content: piece });
        }
      });
      await frames();
      await frames();
      expect(screen.getByTestId("thinking-text").textContent).toBe("💭 " + text);
      expect(scrolled.mock.calls.length).toBeGreaterThan(before);
      expect(scrolled.mock.calls.at(-1)).toEqual([{ behavior: "smooth", block: "end" }]);
    }
  });

  // Only the indicator is drawn again during a run, with the task rows that
  // changed: it must still follow the run when the chat's first message
  // replaces the empty chat under it, and rows that change or move.
  it("keeps the live view whole when the chat gets its first message mid-run, and redraws changed task rows", async () => {
    const r = rig(script());
    onTestFinished(() => void chatRuns.onEnded({ success: false, exit_code: 1 }));
    useStore.setState({ activeWorkspaceId: WS, selectedSoftware: "blender", claudeMode: "byok" });
    page();
    await settle();
    await act(async () => r.bridge.deliver("claude:session-started", { is_planning: false, project_path: "/p", prompt: "p" }));
    const frames = () => act(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
    const todos = (...items: [string, string, string?][]) => ({
      type: "tool_use",
      name: "TodoWrite",
      parameters: { todos: items.map(([content, status, activeForm]) => ({ content, status, ...(activeForm ? { activeForm } : {}) })) },
    });
    const rows = () =>
      [...screen.getByTestId("todo-list").querySelectorAll("li")].map((li) => [li.querySelector("[aria-label]")?.getAttribute("aria-label"), li.textContent]);
    const steps: { send: object[]; messages: number; thinking: string; count: string; rows: (string | undefined)[][] }[] = [
      {
        send: [todos(["Write", "in_progress", "Writing"], ["Test", "pending"]), { type: "text", content: "Planning" }],
        messages: 0,
        thinking: "💭 Planning",
        count: "0/2 completed",
        rows: [["in progress", "Writing"], ["pending", "Test"]],
      },
      // The error is the chat's first message; the run goes on.
      {
        send: [{ type: "error", message: "disk full" }, { type: "text", content: " more" }],
        messages: 1,
        thinking: "💭 Planning more",
        count: "0/2 completed",
        rows: [["in progress", "Writing"], ["pending", "Test"]],
      },
      {
        send: [todos(["Write", "completed"], ["Test", "in_progress", "Testing"])],
        messages: 1,
        thinking: "💭 Planning more",
        count: "1/2 completed",
        rows: [["completed", "Write"], ["in progress", "Testing"]],
      },
      // The first task is dropped: the second, now done too, moves up a row.
      { send: [todos(["Test", "completed"])], messages: 1, thinking: "💭 Planning more", count: "1/1 completed", rows: [["completed", "Test"]] },
    ];
    for (const step of steps) {
      await act(async () => step.send.forEach((m) => r.bridge.deliver("claude:stream", m as never)));
      await frames();
      expect(useStore.getState().messages).toHaveLength(step.messages);
      expect(screen.getByTestId("thinking-text").textContent).toBe(step.thinking);
      expect(screen.getByTestId("todo-count").textContent).toBe(step.count);
      expect(rows()).toEqual(step.rows);
    }
  });

  it("tells a BYOK user without a Claude login how to sign in, and says nothing when the check fails", async () => {
    // The login command is the installation's own.
    rig({ ...script(), check_claude_authenticated: false, get_claude_login_command: "claude auth login" });
    useStore.setState({ activeWorkspaceId: WS, selectedSoftware: "blender", claudeMode: "byok" });
    page();
    await settle();
    const [notice] = useStore.getState().messages;
    expect(notice.id).toMatch(/^byok-setup-\d+$/);
    expect(notice.role).toBe("system");
    expect(notice.content.split("\n")).toEqual([
      "**Welcome to Corvanta!** To use BYOK mode, you need to authenticate Claude Code on your local machine.",
      "",
      "Please run this command in your terminal:",
      "```bash",
      "claude auth login",
      "```",
      "",
      "For detailed setup instructions, visit the [Claude Code documentation](https://docs.anthropic.com/en/docs/claude-code/quickstart#step-2-log-in-to-your-account).",
      "",
      "Alternatively, you can switch to **Managed mode** in Settings to use Corvanta's hosted AI.",
    ]);

    // An installation without `auth` (the core answers the older form).
    rig({ ...script(), check_claude_authenticated: false, get_claude_login_command: "claude login" });
    useStore.setState({ activeWorkspaceId: WS, selectedSoftware: "blender", claudeMode: "byok" });
    page();
    await settle();
    expect(useStore.getState().messages[0].content).toContain("```bash\nclaude login\n```");

    const failing = rig({ ...script(), check_claude_authenticated: fail("no") });
    useStore.setState({ activeWorkspaceId: WS, selectedSoftware: "blender", claudeMode: "byok" });
    page();
    await settle();
    expect(useStore.getState().messages).toEqual([]);
    flushUiLog(); // the page's log reaches the console once a frame
    expect(failing.errors.some((e) => e.join(" ").includes("Failed to check Claude auth: no"))).toBe(true);
  });

  it("sends the first request of a restored tool as a change to that tool", async () => {
    const r = rig(script());
    // After a restore: the chat is empty and no longer marked as editing, the tool stays open.
    useStore.setState({ activeWorkspaceId: WS, currentTool: tool, isEditingTool: false, selectedSoftware: "blender", claudeMode: "byok" });
    page();
    await settle();
    fireEvent.change(screen.getByTestId("chat-input"), { target: { value: "Taller" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Send/ })));
    expect(r.bridge.callsOf("execute_claude_code")[0].prompt.startsWith("Continue working on this blender tool:\n\nTaller\n\n")).toBe(true);
    await act(async () => {
      r.bridge.deliver("claude:session-started", { is_planning: false, project_path: "/p", prompt: "p" });
      r.bridge.deliver("claude:session-ended", { success: false, exit_code: 1 });
    });
  });

  it("starts a new chat, or another tool, without the former plan card and backups", async () => {
    rig(script());
    page();
    await settle();
    const versions = [{ commitHash: "c1", message: "Tool created", timestamp: 1, versionNumber: 1 }];
    const withPlan = () =>
      act(async () => {
        if (useStore.getState().activeWorkspaceId === null) useStore.setState({ activeWorkspaceId: WS });
        useStore.setState({ messages: [{ id: "1", role: "user", content: "x", timestamp: 1 }], planComplete: true, lastPlan: "1. Cubes", toolVersions: versions });
      });

    await withPlan();
    expect(screen.getByTestId("plan-card")).toBeTruthy();
    await act(async () => useStore.getState().clearMessages());
    expect([useStore.getState().planComplete, useStore.getState().lastPlan, useStore.getState().toolVersions]).toEqual([false, null, []]);
    expect(screen.queryByTestId("plan-card")).toBeNull();

    await withPlan();
    await act(async () => useStore.getState().startToolEdit({ ...tool, id: "other", workspaceId: "other" }));
    expect([useStore.getState().planComplete, useStore.getState().toolVersions]).toEqual([false, []]);

    // Opening the same tool again keeps its backups, which the open panel would not reload.
    await act(async () => useStore.getState().startToolEdit(tool));
    await withPlan();
    await act(async () => useStore.getState().startToolEdit(tool));
    expect([useStore.getState().planComplete, useStore.getState().toolVersions]).toEqual([false, versions]);
  });
});

describe("a run of one tool while another is open", () => {
  const OTHER = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

  it("keeps its indicator and its unsaved changes to its own tool; Send stays disabled", async () => {
    const r = rig({
      ...script(),
      // The run rewrites the tool file.
      read_workspace_tool: sequence<"read_workspace_tool">(
        { code: "print(0)\n", name: "Cube Grid", description: "Cubes", filename: "tool.py" },
        { code: "print(1)\n", name: "Cube Grid", description: "Cubes", filename: "tool.py" },
      ),
      save_tool: "/tools/" + WS + "/tool.py",
      load_all_tools: [],
      has_unsaved_changes: (args: { workspaceId: string }) => args.workspaceId === WS,
    });
    useStore.setState({ activeWorkspaceId: WS, selectedSoftware: "blender", claudeMode: "byok" });
    page();
    await settle();
    fireEvent.change(screen.getByTestId("chat-input"), { target: { value: "Cubes" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Send/ })));
    expect(screen.getByTestId("thinking-indicator").textContent).toContain("🚀 Starting generation...");

    // The user opens another tool while the run goes on.
    await act(async () => useStore.setState({ activeWorkspaceId: OTHER, messages: [], hasUnsavedChanges: false }));
    expect(screen.queryByTestId("thinking-indicator")).toBeNull();
    fireEvent.change(screen.getByTestId("chat-input"), { target: { value: "Other" } });
    expect((screen.getByRole("button", { name: /Send/ }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => r.bridge.deliver("claude:session-started", { is_planning: false, project_path: "/p", prompt: "p" }));
    expect(screen.queryByTestId("thinking-indicator")).toBeNull();

    // The first tool's run ends and saves that tool, which then has changes.
    await act(async () => r.bridge.deliver("claude:session-ended", { success: true, exit_code: 0 }));
    await waitFor(() => expect(r.bridge.callsOf("has_unsaved_changes").some((c) => c.workspaceId === WS)).toBe(true));
    await settle();
    expect(r.bridge.callsOf("save_tool").map((c) => c.workspaceId)).toEqual([WS]);
    expect(useStore.getState().hasUnsavedChanges).toBe(false);
    expect((screen.getByRole("button", { name: /Send/ }) as HTMLButtonElement).disabled).toBe(false);
  });
});
