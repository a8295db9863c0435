// Renders message text as markdown while it may still be growing. Raw HTML is
// shown as text, images are never loaded, and a link opens only after the user
// confirmed its full address, only for web and mail addresses, in the system's
// own handler.
import { Component, Fragment, memo, useState, type ComponentProps, type ErrorInfo, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Streamdown } from "streamdown/core";
import { Modal } from "../../shared/Modal";
import { openUrl } from "../../shared/opener";
import { FullTextView } from "./FullTextView";

const OPENABLE = new Set(["http:", "https:", "mailto:"]);

/** The address when a link may be opened, else null. */
export function openableUrl(href: unknown): string | null {
  if (typeof href !== "string" || href === "") return null;
  try {
    const u = new URL(href);
    return OPENABLE.has(u.protocol) ? href : null;
  } catch {
    return null;
  }
}

function GuardedLink({ href, children }: { href?: string; children?: ReactNode }) {
  const [asking, setAsking] = useState(false);
  const url = openableUrl(href);
  if (url === null) return <span className="underline decoration-dotted">{children}</span>;
  return (
    <>
      <button type="button" className="link link-primary break-all" title={url} onClick={() => setAsking(true)}>
        {children}
      </button>
      {asking &&
        createPortal(
          <Modal
            label="Open external link"
            title="Open external link?"
            onClose={() => setAsking(false)}
            footer={
              <>
                <button type="button" className="btn" onClick={() => setAsking(false)}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="btn btn-primary"
                  onClick={() => {
                    setAsking(false);
                    openUrl(url).catch((e) => console.error("Failed to open link:", e));
                  }}
                >
                  Open link
                </button>
              </>
            }
          >
            <p className="pb-2 text-sm">You are about to open this address:</p>
            <p className="rounded bg-base-200 p-2 font-mono text-sm break-all" data-testid="link-address">
              {url}
            </p>
          </Modal>,
          document.body,
        )}
    </>
  );
}

// Images in agent text are not fetched: the alternative text stands in for them.
function NoImage({ alt }: { alt?: string }) {
  return alt ? <span className="italic opacity-70">[{alt}]</span> : null;
}

function Code(props: ComponentProps<"code"> & { "data-block"?: string; node?: unknown }) {
  const { children, node: _node, ...rest } = props;
  if ("data-block" in rest) {
    return (
      <pre className="my-2 overflow-x-auto whitespace-pre rounded bg-base-200 p-3 font-mono text-sm">
        <code>{children}</code>
      </pre>
    );
  }
  return <code className="rounded bg-base-200 px-1 py-0.5 font-mono text-sm">{children}</code>;
}

const components = {
  a: GuardedLink,
  img: NoImage,
  code: Code,
} as unknown as ComponentProps<typeof Streamdown>["components"];

// Agent text may be of any size and nesting. Beyond these limits the markdown
// renderer's time (or its stack) grows out of bounds, so the text is shown
// plain instead: whole up to PLAIN_SHOWN_CHARS, beyond that its beginning with
// a way to open all of it.
export const MARKDOWN_MAX_CHARS = 30_000;
export const MARKDOWN_MAX_DEPTH = 12;
export const MARKDOWN_MAX_MARKS = 600;
export const PLAIN_SHOWN_CHARS = 100_000;

const CONTAINER = /^ {0,3}(?:>|[-*+](?=[ \t]|$)|\d{1,9}[.)](?=[ \t]|$))[ \t]?/;

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

/** Whether text stays within what the markdown renderer draws in good time. */
export function fitsMarkdown(text: string): boolean {
  if (text.length > MARKDOWN_MAX_CHARS) return false;
  let marks = 0; // emphasis and link marks in the current paragraph
  let fence: string | null = null; // inside a fenced code block: nothing is parsed
  for (const line of text.split("\n")) {
    const f = FENCE.exec(line);
    if (f !== null && (fence === null || (f[1][0] === fence[0] && f[1].length >= fence.length && f[2].trim() === ""))) {
      fence = fence === null ? f[1] : null;
      marks = 0;
      continue;
    }
    if (fence !== null) continue;
    if (line.trim() === "") {
      marks = 0;
      continue;
    }
    // Block nesting: quote and list markers at the start, and indentation.
    let rest = line;
    let depth = 0;
    for (let m = CONTAINER.exec(rest); m !== null && m[0] !== ""; m = CONTAINER.exec(rest)) {
      if (++depth > MARKDOWN_MAX_DEPTH) return false;
      rest = rest.slice(m[0].length);
    }
    const indent = line.length - line.trimStart().length;
    if (depth + Math.floor(indent / 2) > MARKDOWN_MAX_DEPTH * 2) return false;
    for (let i = 0; i < line.length; i++) {
      const c = line.charCodeAt(i);
      // * _ [ ] ~ `
      if (c === 42 || c === 95 || c === 91 || c === 93 || c === 126 || c === 96) {
        if (++marks > MARKDOWN_MAX_MARKS) return false;
      }
    }
  }
  return true;
}

function FullTextDialog({ text, onClose }: { text: string; onClose: () => void }) {
  return createPortal(
    <Modal
      label="Full message text"
      title="Full message text"
      onClose={onClose}
      box="max-w-4xl"
      footer={
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
      }
    >
      <p className="pb-2 text-sm">{text.length.toLocaleString()} characters</p>
      {/* Never one element holding the whole text: megabytes in one text field freeze the window. */}
      <FullTextView text={text} label="Full message text" />
    </Modal>,
    document.body,
  );
}

/** Text shown as it is: whole, or its beginning with a mark and the whole text a click away. */
export function PlainText({ text, className }: { text: string; className?: string }) {
  const [open, setOpen] = useState(false);
  const shortened = text.length > PLAIN_SHOWN_CHARS;
  let end = PLAIN_SHOWN_CHARS;
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--; // never half a surrogate pair
  return (
    <div className={"text-sm leading-relaxed " + (className ?? "")} data-testid="plain-text">
      <p className="whitespace-pre-wrap break-words">{shortened ? text.slice(0, end) : text}</p>
      {shortened && (
        <p className="mt-2 text-xs">
          <span className="italic" data-testid="shortened-mark">
            … shown shortened ({end.toLocaleString()} of {text.length.toLocaleString()} characters)
          </span>{" "}
          <button type="button" className="link" onClick={() => setOpen(true)}>
            Open the full text
          </button>
        </p>
      )}
      {open && <FullTextDialog text={text} onClose={() => setOpen(false)} />}
    </div>
  );
}

// A message whose markdown cannot be drawn shows its text plain; a changed
// text tries markdown again.
type BoundaryProps = { text: string; className?: string; children: ReactNode };
type BoundaryState = { failed: boolean; failedText: string | null };

class MarkdownBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { failed: false, failedText: null };
  static getDerivedStateFromError(): Partial<BoundaryState> {
    return { failed: true };
  }
  static getDerivedStateFromProps(props: BoundaryProps, state: BoundaryState): Partial<BoundaryState> | null {
    if (state.failed && state.failedText !== null && state.failedText !== props.text) return { failed: false, failedText: null };
    return null;
  }
  componentDidCatch(error: Error, _info: ErrorInfo) {
    this.setState({ failedText: this.props.text });
    console.error("Failed to render message text:", error.message);
  }
  render() {
    if (this.state.failed) return <PlainText text={this.props.text} className={this.props.className} />;
    return this.props.children;
  }
}

// Text that markdown shows word for word: letters, digits, blanks and plain
// punctuation, no line that starts a block (an indent, a dash or an equals
// sign, a number with a point or a parenthesis) and nothing that becomes a
// link. Most requests are such text; drawn without the markdown pipeline, the
// request's bubble costs the Send click some milliseconds less, and its
// elements are the very ones the pipeline makes.
const PLAIN_CHARS = /^[\p{L}\p{N} ,.;:?!'"()/=\n-]*$/u;
const STARTS_BLOCK_OR_LINK = /^(?:[ ]+[^ \n]|[-=]|\d+[.)])|www\.|:\/\//im;

/** One line of a plain paragraph, its trailing blanks taken off; two or more of them made a hard break. */
type PlainLine = { line: string; hardBreak: boolean };

/** The paragraphs of text that markdown shows as it stands; null for any other text. */
export function plainParagraphs(text: string): PlainLine[][] | null {
  if (text.trim() === "" || !PLAIN_CHARS.test(text) || STARTS_BLOCK_OR_LINK.test(text)) return null;
  const paragraphs: PlainLine[][] = [];
  let current: PlainLine[] = [];
  for (const raw of text.split("\n")) {
    const line = raw.replace(/ +$/, "");
    if (line === "") {
      if (current.length > 0) paragraphs.push(current);
      current = [];
      continue;
    }
    current.push({ line, hardBreak: raw.length - line.length >= 2 });
  }
  if (current.length > 0) paragraphs.push(current);
  return paragraphs;
}

function PlainMarkdown({ paragraphs }: { paragraphs: PlainLine[][] }) {
  return (
    <div className="space-y-4 whitespace-normal [&>*:first-child]:mt-0 [&>*:last-child]:mb-0">
      {paragraphs.map((lines, i) => (
        <p key={i}>
          {lines.map((l, j) => (
            <Fragment key={j}>
              {(j > 0 ? "\n" : "") + l.line}
              {/* A hard break that ends a paragraph is none. */}
              {l.hardBreak && j < lines.length - 1 && <br />}
            </Fragment>
          ))}
        </p>
      ))}
    </div>
  );
}

/** Content drawn as markdown, with the view's element styles; `plain` false always takes the renderer (the tests draw both ways). */
export function MarkdownBody({ content, className, plain = true }: { content: string; className?: string; plain?: boolean }) {
  const paragraphs = plain ? plainParagraphs(content) : null;
  return (
    <div
      className={
        // The renderer's element classes live in a package the style build does
        // not scan, so its elements are styled from here.
        "markdown-view text-sm leading-relaxed break-words [&_ol]:list-decimal [&_ol]:pl-6 [&_ul]:list-disc [&_ul]:pl-6 [&_li]:pl-2 " +
        "[&_p]:my-1 [&_h1]:my-2 [&_h1]:text-lg [&_h1]:font-semibold [&_h2]:my-2 [&_h2]:text-base [&_h2]:font-semibold " +
        "[&_h3]:my-1 [&_h3]:font-semibold [&_blockquote]:border-l-4 [&_blockquote]:border-base-300 [&_blockquote]:pl-3 [&_blockquote]:opacity-80 " +
        "[&_table]:my-2 [&_table]:border-collapse [&_th]:border [&_th]:border-base-300 [&_th]:bg-base-200 [&_th]:px-2 [&_th]:py-1 " +
        "[&_td]:border [&_td]:border-base-300 [&_td]:px-2 [&_td]:py-1 [&_hr]:my-3 [&_hr]:border-base-300 [&_input]:mr-1 " +
        (className ?? "")
      }
    >
      {paragraphs !== null ? (
        <PlainMarkdown paragraphs={paragraphs} />
      ) : (
        <Streamdown mode="streaming" components={components} controls={false} linkSafety={{ enabled: false }}>
          {content}
        </Streamdown>
      )}
    </div>
  );
}

export const MarkdownView = memo(function MarkdownView({ content, className }: { content: string; className?: string }) {
  if (!fitsMarkdown(content)) return <PlainText text={content} className={className} />;
  return (
    <MarkdownBoundary text={content} className={className}>
      <MarkdownBody content={content} className={className} />
    </MarkdownBoundary>
  );
});
