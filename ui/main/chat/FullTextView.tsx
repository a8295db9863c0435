// A text of any length, read in a scrolling view that never holds it whole:
// the text is cut into rows (its lines, a long line into pieces of ROW_CHARS)
// and only the rows in sight, and a few around them, are in the page. The rows
// are found a slice of the text at a time between frames, so that the window
// keeps answering while a long text is opened; what it keeps besides the text
// is one number per row.
import { useEffect, useRef, useState, type UIEvent } from "react";

export const ROW_CHARS = 200;
export const ROW_HEIGHT = 16; // px: the rows' text-xs with a 16px line height
export const VIEW_HEIGHT = 384; // px: the view's own height
const OVERSCAN = 20; // rows drawn beyond each edge of the view
// Characters looked through for rows before the page gets its turn again.
const INDEX_SLICE = 500_000;
// Browsers limit how tall an element may be; beyond this height the scroll
// position stands for the rows in proportion.
export const MAX_SCROLL_HEIGHT = 4_000_000;

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

/** The rows of a text: where each begins, found from `from` up to about `until`. */
export class RowIndex {
  starts = new Uint32Array(1024);
  count = 0;
  private pos = 0; // the next row begins here
  private nl = -2; // the next line break from pos on (-1: none; -2: not looked for)
  done = false;

  constructor(readonly text: string) {}

  private push(start: number) {
    if (this.count === this.starts.length) {
      const grown = new Uint32Array(this.starts.length * 2);
      grown.set(this.starts);
      this.starts = grown;
    }
    this.starts[this.count++] = start;
  }

  /** Finds the rows of about `chars` more characters; true once all are known. */
  step(chars: number): boolean {
    const { text } = this;
    const until = Math.min(text.length, this.pos + chars);
    while (!this.done && this.pos <= until) {
      const start = this.pos;
      // Looked for once per line, not once per row: a line of megabytes is
      // searched through once.
      if (this.nl !== -1 && this.nl < start) this.nl = text.indexOf("\n", start);
      const nl = this.nl;
      const lineEnd = nl < 0 ? text.length : nl;
      let end = Math.min(lineEnd, start + ROW_CHARS);
      // A piece of a long line never ends in half a character.
      if (end < lineEnd && end > start + 1 && isHighSurrogate(text.charCodeAt(end - 1))) end--;
      this.push(start);
      if (end < lineEnd) this.pos = end;
      else if (nl < 0) this.done = true;
      else this.pos = nl + 1;
    }
    return this.done;
  }

  /** The text of row i, without its line break. */
  row(i: number): string {
    const start = this.starts[i];
    const next = i + 1 < this.count ? this.starts[i + 1] : this.text.length;
    return this.text.slice(start, next > start && this.text.charCodeAt(next - 1) === 10 ? next - 1 : next);
  }
}

/** The first row in sight for a scroll position. */
export function firstRowAt(scrollTop: number, rows: number, spacer: number): number {
  const inView = Math.floor(VIEW_HEIGHT / ROW_HEIGHT);
  const lastFirst = Math.max(0, rows - inView);
  if (spacer >= rows * ROW_HEIGHT) return Math.min(lastFirst, Math.floor(scrollTop / ROW_HEIGHT));
  const range = spacer - VIEW_HEIGHT;
  return range <= 0 ? 0 : Math.min(lastFirst, Math.round((scrollTop / range) * lastFirst));
}

export function FullTextView({ text, label }: { text: string; label: string }) {
  const [index, setIndex] = useState(() => new RowIndex(text));
  const [rows, setRows] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const view = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const found = new RowIndex(text);
    setIndex(found);
    setRows(0);
    setScrollTop(0);
    if (view.current) view.current.scrollTop = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const more = () => {
      const done = found.step(INDEX_SLICE);
      setRows(found.count);
      if (!done) timer = setTimeout(more, 0);
    };
    more();
    return () => clearTimeout(timer);
  }, [text]);

  const spacer = Math.min(rows * ROW_HEIGHT, MAX_SCROLL_HEIGHT);
  const scaled = spacer < rows * ROW_HEIGHT;
  const first = firstRowAt(scrollTop, rows, spacer);
  const from = Math.max(0, first - OVERSCAN);
  const to = Math.min(rows, first + Math.ceil(VIEW_HEIGHT / ROW_HEIGHT) + OVERSCAN);
  // Drawn where the view shows them: at their own place, or (scaled) at the
  // scroll position itself.
  const top = scaled ? Math.max(0, Math.min(scrollTop, spacer - VIEW_HEIGHT)) - (first - from) * ROW_HEIGHT : from * ROW_HEIGHT;
  const shown: string[] = [];
  for (let i = from; i < to; i++) shown.push(index.row(i));

  return (
    <div
      ref={view}
      role="region"
      aria-label={label}
      tabIndex={0}
      data-testid="full-text"
      data-rows={rows}
      data-complete={index.done && rows === index.count ? "true" : "false"}
      className="relative w-full overflow-auto rounded-box border border-base-300 bg-base-100 font-mono text-xs"
      style={{ height: VIEW_HEIGHT }}
      onScroll={(e: UIEvent<HTMLDivElement>) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div style={{ height: Math.max(spacer, VIEW_HEIGHT), position: "relative" }}>
        <div style={{ position: "absolute", top, left: 0, minWidth: "100%" }} data-testid="full-text-rows" data-first={from}>
          {shown.map((line, i) => (
            <div key={from + i} className="whitespace-pre px-2" style={{ height: ROW_HEIGHT, lineHeight: ROW_HEIGHT + "px" }}>
              {line}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
