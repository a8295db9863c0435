// The keyboard behaviour every modal dialog shares, as a native modal dialog
// has it: the focus moves into the dialog when it opens (to the control that
// already took it, else its first control, else the dialog itself), Tab and
// Shift+Tab go round inside it, Escape runs `onEscape` (left out where no one
// may close the dialog), and the focus goes back to where it was when the
// dialog closes. Only the topmost open dialog answers the keyboard.
import { useEffect, useRef, type RefObject } from "react";

interface Entry {
  element: () => HTMLElement | null;
  onEscape: () => (() => void) | undefined;
  level: number;
  order: number;
}

const open: Entry[] = [];
let opened = 0;

function topmost(): Entry | undefined {
  let top: Entry | undefined;
  for (const e of open) if (!top || e.level > top.level || (e.level === top.level && e.order > top.order)) top = e;
  return top;
}

const FOCUSABLE =
  'a[href], button, input, select, textarea, summary, video[controls], [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

// The controls Tab reaches inside root, in document order; a backdrop's own
// close button is left to the pointer.
export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      !(el as HTMLButtonElement).disabled &&
      el.tabIndex >= 0 &&
      !el.closest(".modal-backdrop") &&
      !el.closest("[inert]") &&
      el.getClientRects().length > 0,
  );
}

function focusInto(root: HTMLElement) {
  const first = focusables(root)[0];
  (first ?? root).focus({ preventScroll: first === undefined });
}

function onKeyDown(e: KeyboardEvent) {
  const top = topmost();
  const root = top?.element();
  if (!top || !root) return;
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    top.onEscape()?.();
    return;
  }
  if (e.key !== "Tab") return;
  const list = focusables(root);
  const active = document.activeElement as HTMLElement | null;
  const inside = !!active && root.contains(active);
  if (list.length === 0) {
    e.preventDefault();
    root.focus();
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  if (!inside || (e.shiftKey && active === first) || (!e.shiftKey && active === last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

// A focus that lands behind the dialog (a click there, a script) is taken back.
function onFocusIn(e: FocusEvent) {
  const root = topmost()?.element();
  const target = e.target as Node | null;
  if (root && target && !root.contains(target)) focusInto(root);
}

export interface ModalOptions {
  // What Escape does; undefined where the dialog may not be closed that way.
  onEscape?: () => void;
  // Dialogs drawn above others (the profile over the consent prompt) get a
  // higher level, so they keep the keyboard whichever opened first.
  level?: number;
}

export function useModal<T extends HTMLElement = HTMLDivElement>(options: ModalOptions = {}): RefObject<T | null> {
  const ref = useRef<T | null>(null);
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const entry: Entry = {
      element: () => ref.current,
      onEscape: () => latest.current.onEscape,
      level: latest.current.level ?? 0,
      order: ++opened,
    };
    if (open.length === 0) {
      document.addEventListener("keydown", onKeyDown, true);
      document.addEventListener("focusin", onFocusIn, true);
    }
    open.push(entry);
    const root = ref.current;
    if (root && topmost() === entry && !root.contains(document.activeElement)) focusInto(root);
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) {
        document.removeEventListener("keydown", onKeyDown, true);
        document.removeEventListener("focusin", onFocusIn, true);
      }
      const next = topmost()?.element();
      if (next) {
        if (!next.contains(document.activeElement)) focusInto(next);
      } else if (opener?.isConnected) {
        opener.focus({ preventScroll: true });
      }
    };
  }, []);

  return ref;
}
