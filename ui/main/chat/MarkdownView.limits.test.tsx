import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ROW_CHARS } from "./FullTextView";
import { LIVE_SHOWN_CHARS, liveText, ThinkingIndicator } from "./ThinkingIndicator";

// A renderer that fails on one text, as the real one does on some hostile
// input ("Maximum call stack size exceeded").
vi.mock("streamdown/core", () => ({
  Streamdown: ({ children }: { children: string }) => {
    if (children.includes("explode")) throw new RangeError("Maximum call stack size exceeded");
    return <div data-testid="markdown">{children}</div>;
  },
}));

const { MarkdownView, PLAIN_SHOWN_CHARS, fitsMarkdown } = await import("./MarkdownView");

const nestedLists = (levels: number) =>
  Array.from({ length: levels }, (_, i) => " ".repeat(2 * i) + "- level " + i).join("\n");

describe("message text of any size or nesting", () => {
  it.each([
    ["quotes nested 10,000 deep", ">".repeat(10_000)],
    ["lists nested 10,000 deep on one line", "- ".repeat(10_000)],
    ["100,000 emphasis marks", "*_".repeat(50_000)],
    ["3,000 nested lists", nestedLists(3_000)],
    ["10 MB of plain text", "plain words ".repeat(900_000)],
    ["a long paragraph full of marks", ("a_b *c* [d] `e` ~f~ ").repeat(200)],
  ])("%s is shown plain and readable", async (_name, text) => {
    expect(fitsMarkdown(text)).toBe(false);
    const { container } = render(<MarkdownView content={text} />);
    await act(async () => {});
    expect(screen.queryByTestId("markdown")).toBeNull();
    const shown = screen.getByTestId("plain-text").querySelector("p")?.textContent ?? "";
    if (text.length <= PLAIN_SHOWN_CHARS) {
      expect(shown).toBe(text);
      expect(screen.queryByTestId("shortened-mark")).toBeNull();
    } else {
      expect(shown).toBe(text.slice(0, PLAIN_SHOWN_CHARS));
      expect(screen.getByTestId("shortened-mark").textContent).toContain(
        `shown shortened (${PLAIN_SHOWN_CHARS.toLocaleString()} of ${text.length.toLocaleString()} characters)`,
      );
      fireEvent.click(screen.getByText("Open the full text"));
      // The whole text in a view that draws only the rows in sight.
      const full = screen.getByTestId("full-text");
      await waitFor(() => expect(full.dataset.complete).toBe("true"));
      expect(screen.getByTestId("full-text-rows").firstElementChild?.textContent).toBe(text.split("\n", 1)[0].slice(0, ROW_CHARS));
      expect(full.textContent!.length).toBeLessThan(100 * ROW_CHARS);
      fireEvent.click(screen.getByText("Close"));
      expect(screen.queryByTestId("full-text")).toBeNull();
    }
    expect(container.textContent?.length).toBeLessThan(PLAIN_SHOWN_CHARS + 200);
  }, 120_000); // the test's page model is slow with megabytes; the window is judged elsewhere

  it.each([
    ["ordinary markdown", "# Title\n\n- one\n  - two\n    - three\n\n> quoted **bold** _it_ [link](https://a.example)\n\n```py\nx_y = 1\n```"],
    ["lists a dozen deep", nestedLists(12)],
  ])("%s is drawn as markdown", async (_name, text) => {
    expect(fitsMarkdown(text)).toBe(true);
    render(<MarkdownView content={text} />);
    await act(async () => {});
    expect(screen.getByTestId("markdown").textContent).toBe(text);
  });

  it("shows a text the renderer fails on plain, and tries markdown again for the next text", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    // Texts with marks: plain words are drawn without the renderer.
    const { rerender } = render(<MarkdownView content={"please *explode* now"} />);
    await act(async () => {});
    expect(screen.getByTestId("plain-text").textContent).toContain("please *explode* now");
    rerender(<MarkdownView content={"all is *well*"} />);
    await act(async () => {});
    expect(screen.getByTestId("markdown").textContent).toBe("all is *well*");
    err.mockRestore();
  });

  it("bounds the live view to the end of the latest text", () => {
    const text = "start " + "x".repeat(10_000_000) + " the end";
    expect(liveText("short")).toBe("short");
    expect(liveText(text)).toBe("…" + text.slice(text.length - LIVE_SHOWN_CHARS));
    expect(liveText("a" + "😀".repeat(LIVE_SHOWN_CHARS))).not.toMatch(/^…[\udc00-\udfff]/);
    render(<ThinkingIndicator thinking={text} isInitializing={false} />);
    const shown = screen.getByTestId("thinking-text").textContent ?? "";
    expect(shown.length).toBeLessThan(LIVE_SHOWN_CHARS + 10);
    expect(shown.endsWith(" the end")).toBe(true);
  });
});

describe("markdown limits", () => {
  it("do not count what a fenced code block holds", () => {
    const code = "```python\n" + "self.__private_value = other_name.__dict__[key_name]\n".repeat(400) + "```";
    expect(fitsMarkdown("Here is the tool:\n\n" + code + "\n\nDone.")).toBe(true);
    expect(fitsMarkdown("~~~\n" + "- ".repeat(100) + "\n~~~")).toBe(true);
    // An unclosed fence runs to the end, as the renderer reads it.
    expect(fitsMarkdown("```\n" + "*_".repeat(2_000))).toBe(true);
  });
});
