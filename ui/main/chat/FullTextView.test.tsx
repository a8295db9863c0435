import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FullTextView, MAX_SCROLL_HEIGHT, ROW_CHARS, ROW_HEIGHT, RowIndex, VIEW_HEIGHT } from "./FullTextView";

function allRows(text: string): string[] {
  const index = new RowIndex(text);
  while (!index.step(7)) {
    // small slices: rows found across many steps
  }
  return Array.from({ length: index.count }, (_, i) => index.row(i));
}

// Each line of the text, a long one in pieces of ROW_CHARS.
const expected = (text: string) =>
  text.split("\n").flatMap((line) => (line === "" ? [""] : line.match(new RegExp(`[^]{1,${ROW_CHARS}}`, "g")) ?? []));

describe("the rows of a full text", () => {
  it.each([
    ["empty", ""],
    ["one line", "hello"],
    ["ending in a line break", "a\nb\n"],
    ["blank lines", "\n\n\nx\n\n"],
    ["a line of exactly one row", "r".repeat(ROW_CHARS)],
    ["a long line", "w".repeat(ROW_CHARS * 3 + 17)],
    ["long and short lines", ("s".repeat(450) + "\nshort\n").repeat(5)],
    ["carriage returns kept", "a\r\nb\r\n"],
  ])("%s", (_name, text) => {
    expect(allRows(text)).toEqual(expected(text));
  });

  it("never cut a character in half", () => {
    const text = "a" + "😀".repeat(ROW_CHARS);
    const rows = allRows(text);
    expect(rows.join("")).toBe(text);
    for (const row of rows) {
      expect(row.length).toBeLessThanOrEqual(ROW_CHARS);
      expect(row).not.toMatch(/^[\udc00-\udfff]|[\ud800-\udbff]$/);
    }
  });
});

describe("the full text view", () => {
  const view = () => screen.getByTestId("full-text");
  const drawn = () => Array.from(screen.getByTestId("full-text-rows").children).map((e) => e.textContent ?? "");
  const scrollTo = (top: number) =>
    act(() => {
      view().scrollTop = top;
      fireEvent.scroll(view());
    });

  it.each([
    ["9 MB in lines", ("line of agent output " + "x".repeat(60) + "\n").repeat(110_000)],
    ["9 MB without a line break", "plain words ".repeat(750_000)],
    ["4 million short lines, beyond the tallest element", "ab\n".repeat(4_000_000)],
  ])("holds a few rows of %s in the page, and reaches its end", async (_name, text) => {
    render(<FullTextView text={text} label="Full message text" />);
    await waitFor(() => expect(view().dataset.complete).toBe("true"));
    const rows = allRows(text);
    expect(Number(view().dataset.rows)).toBe(rows.length);
    // Only what is in sight and a margin around it.
    expect(drawn().length).toBeLessThan(VIEW_HEIGHT / ROW_HEIGHT + 50);
    expect(view().textContent!.length).toBeLessThan(100 * ROW_CHARS);
    expect(drawn().slice(0, 5)).toEqual(rows.slice(0, 5));
    // The scroll height stays within what a browser draws.
    const spacer = (view().firstElementChild as HTMLElement).style.height;
    expect(parseFloat(spacer)).toBeLessThanOrEqual(Math.max(MAX_SCROLL_HEIGHT, VIEW_HEIGHT));
    scrollTo(parseFloat(spacer) - VIEW_HEIGHT);
    expect(drawn().at(-1)).toBe(rows.at(-1));
    const first = Number(screen.getByTestId("full-text-rows").dataset.first);
    expect(drawn()).toEqual(rows.slice(first, first + drawn().length));
  });
});
