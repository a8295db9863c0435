// Renders message text as markdown while it may still be growing. Raw HTML is
// shown as text, images are never loaded, and a link opens only after the user
// confirmed its full address, only for web and mail addresses, in the system's
// own handler.
import { memo, useState, type ComponentProps, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Streamdown } from "streamdown/core";
import { ModalLayer } from "../../shared/ModalLayer";
import { openUrl } from "../../shared/opener";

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
        <ModalLayer label="Open external link" className="modal modal-open" onEscape={() => setAsking(false)}>
          <div className="modal-box">
            <h3 className="font-bold text-lg">Open external link?</h3>
            <p className="py-2 text-sm">You are about to open this address:</p>
            <p className="rounded bg-base-200 p-2 font-mono text-sm break-all" data-testid="link-address">
              {url}
            </p>
            <div className="modal-action">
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
            </div>
          </div>
          <div className="modal-backdrop" onClick={() => setAsking(false)} />
        </ModalLayer>,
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

export const MarkdownView = memo(function MarkdownView({ content, className }: { content: string; className?: string }) {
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
      <Streamdown mode="streaming" components={components} controls={false} linkSafety={{ enabled: false }}>
        {content}
      </Streamdown>
    </div>
  );
});
