// The text of a message as the chat shows it, without its markdown marks:
// what assistive technology is told. Blocks (paragraphs, list items, code,
// table rows) go on lines of their own; an image reads as the chat shows it,
// its alternative text in brackets. Text the chat shows plain, because it is
// beyond what the renderer draws, is shown as it is.
import type { Nodes } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { gfm } from "micromark-extension-gfm";
import { fitsMarkdown } from "./MarkdownView";

const BLOCKS = new Set<string>(["root", "blockquote", "list", "listItem", "table", "footnoteDefinition"]);

function textOf(node: Nodes): string {
  switch (node.type) {
    case "text":
    case "inlineCode":
    case "code":
    case "html":
      return node.value;
    case "break":
      return "\n";
    case "image":
    case "imageReference":
      return node.alt ? "[" + node.alt + "]" : "";
    default:
      break;
  }
  if (!("children" in node)) return "";
  const parts = (node.children as Nodes[]).map(textOf);
  if (node.type === "tableRow") return parts.join(" ");
  return BLOCKS.has(node.type) ? parts.filter((p) => p !== "").join("\n") : parts.join("");
}

export function shownText(markdown: string): string {
  if (!fitsMarkdown(markdown)) return markdown;
  try {
    return textOf(fromMarkdown(markdown, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] })).trim();
  } catch {
    return markdown;
  }
}
