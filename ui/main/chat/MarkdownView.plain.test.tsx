// Text that markdown shows as it stands is drawn without the markdown
// pipeline: the elements must be the very ones the pipeline makes.
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MarkdownBody, plainParagraphs } from "./MarkdownView";

function both(text: string): [string, string] {
  const fast = render(<MarkdownBody content={text} className="x" />);
  const slow = render(<MarkdownBody content={text} className="x" plain={false} />);
  const out: [string, string] = [fast.container.innerHTML, slow.container.innerHTML];
  fast.unmount();
  slow.unmount();
  return out;
}

describe("plain message text", () => {
  it.each([
    "make a cube tool",
    "Make a tool that adds 3 cubes, spaced 2.5 m apart.",
    "line one  \nline two  \nline three",
    "soft\nbreak and  \nhard break",
    "first paragraph  \n  \nsecond one",
    "trailing blanks   ",
    "a - b, (c) and \"d\" 'e'? yes! / no: fine; ok",
    "Zoë's café: naïve résumé, 日本語のテキスト",
    "  \n  \nafter blank lines",
    "lines=200 rate=0 conclusion=1",
  ])("draws %j as the markdown renderer does, without it", (text) => {
    expect(plainParagraphs(text)).not.toBeNull();
    const [fast, slow] = both(text);
    expect(fast).toBe(slow);
  });

  it.each([
    "- a list",
    "1. a list",
    "2) a list",
    "    indented code",
    " one blank before",
    "title\n---",
    "title\n===",
    "= not a heading?",
    "see www.example.com",
    "see https://example.com",
    "a *word*",
    "a & b",
    "mail me@example.com",
    "# heading",
    "> quote",
    "a <b> c",
    "tab\there",
    "emoji 🚀",
    "",
    "   ",
  ])("leaves %j to the markdown renderer", (text) => {
    expect(plainParagraphs(text)).toBeNull();
  });

  // Many texts of the accepted characters, each drawn both ways.
  it("matches the markdown renderer on generated texts", () => {
    let seed = 7;
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const pieces = ["word", "Tool", "3", "2.5", " ", " ", "  \n", "\n", ", ", ". ", ";", ":", "?", "!", "'", '"', "(", ")", "/", "-", "=", "==", "  \n  \n", "é", "12"];
    let checked = 0;
    for (let i = 0; i < 400; i++) {
      let text = "";
      const n = 1 + next(14);
      for (let k = 0; k < n; k++) text += pieces[next(pieces.length)];
      if (plainParagraphs(text) === null) continue;
      const [fast, slow] = both(text);
      expect(fast, JSON.stringify(text)).toBe(slow);
      checked++;
    }
    expect(checked).toBeGreaterThan(150);
  });
});
