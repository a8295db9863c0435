import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../shared/types";
import { ChatAnnouncer } from "./ChatAnnouncer";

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
});
