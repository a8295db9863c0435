import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../shared/types";
import { ChatAnnouncer } from "./ChatAnnouncer";
import { MARKDOWN_MAX_CHARS } from "./MarkdownView";
import { shownText } from "./shownText";
import { byokSetupNotice } from "./software";

const msg = (id: string, role: ChatMessage["role"], content: string): ChatMessage => ({ id, role, content, timestamp: 1 });

describe("ChatAnnouncer", () => {
  it("reads each complete reply and notice once, never the history or the user's own words", () => {
    const history = [msg("h1", "user", "old request"), msg("h2", "assistant", "old reply")];
    const { rerender } = render(<ChatAnnouncer messages={history} isGenerating={false} />);
    const region = screen.getByTestId("chat-announcer");
    expect(region.getAttribute("aria-live")).toBe("polite");
    expect(region.textContent).toBe("");

    // A request, then a reply that is still streaming: nothing is read yet.
    let list = [...history, msg("u1", "user", "A grid of cubes")];
    rerender(<ChatAnnouncer messages={list} isGenerating={true} />);
    expect(region.textContent).toBe("");
    list = [...list, msg("a1", "assistant", "Working on")];
    rerender(<ChatAnnouncer messages={list} isGenerating={true} />);
    expect(region.textContent).toBe("");
    // The run ends: the whole reply and the notice after it.
    list = [...list.slice(0, -1), msg("a1", "assistant", "Working on it. Done."), msg("s1", "system", "✅ Tool saved")];
    rerender(<ChatAnnouncer messages={list} isGenerating={false} />);
    expect(region.textContent).toBe("Working on it. Done.\n✅ Tool saved");
    // Nothing new: the region keeps its text rather than reading it again.
    rerender(<ChatAnnouncer messages={[...list]} isGenerating={false} />);
    expect(region.textContent).toBe("Working on it. Done.\n✅ Tool saved");
    // An error notice of a later run.
    rerender(<ChatAnnouncer messages={[...list, msg("u2", "user", "more"), msg("e1", "system", "Error: the agent stopped")]} isGenerating={false} />);
    expect(region.textContent).toBe("Error: the agent stopped");
  });

  it("reads a notice as the chat shows it, not its markdown", () => {
    const { rerender } = render(<ChatAnnouncer messages={[]} isGenerating={false} />);
    rerender(<ChatAnnouncer messages={[msg("b1", "system", byokSetupNotice("claude auth login"))]} isGenerating={false} />);
    expect(screen.getByTestId("chat-announcer").textContent).toBe(
      "Welcome to Corvanta! To use BYOK mode, you need to authenticate Claude Code on your local machine.\n" +
        "Please run this command in your terminal:\n" +
        "claude auth login\n" +
        "For detailed setup instructions, visit the Claude Code documentation.\n" +
        "Alternatively, you can switch to Managed mode in Settings to use Corvanta's hosted AI.",
    );
  });
});

describe("shownText", () => {
  it.each([
    ["emphasis, inline code and a link", "**Bold** and _it_ with `x = 1` and [docs](https://e.x/d)", "Bold and it with x = 1 and docs"],
    ["a fenced block keeps its lines", "Run:\n```bash\nclaude auth login\nclaude auth status\n```", "Run:\nclaude auth login\nclaude auth status"],
    ["list items and a heading", "## Steps\n\n1. One\n2. **Two**\n- ~~old~~ new", "Steps\nOne\nTwo\nold new"],
    ["a table row by row", "| a | b |\n|---|---|\n| 1 | 2 |", "a b\n1 2"],
    ["an image as its stand-in, raw HTML as text", "![a cube](x.png) <b>bold</b>", "[a cube] <b>bold</b>"],
    ["a hard break", "one  \ntwo", "one\ntwo"],
  ])("%s", (_n, markdown, text) => {
    expect(shownText(markdown)).toBe(text);
  });

  it("leaves text the chat shows plain as it is", () => {
    const big = "**x** ".repeat(MARKDOWN_MAX_CHARS / 6 + 1);
    expect(shownText(big)).toBe(big);
  });
});

