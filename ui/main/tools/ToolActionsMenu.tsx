import { Copy, EllipsisVertical, Folder, Pencil, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";

interface Props {
  onEdit(): void;
  onDuplicate(): void;
  onViewFolder(): void;
  onDelete(): void;
}

// A drop-down opened by its button (a click, Enter, Space or the down arrow),
// never by the focus alone, so that tabbing past it leaves it shut. It closes
// when the focus or a click goes elsewhere; Escape and a chosen entry close it
// and leave the focus on its button.
export function ToolActionsMenu({ onEdit, onDuplicate, onViewFolder, onDelete }: Props) {
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [open, setOpen] = useState(false);
  const entries = () => [...(list.current?.querySelectorAll<HTMLButtonElement>("li > button") ?? [])];
  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };
  // A click outside closes it, also where the click moved no focus.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [open]);
  const onKeyDown = (e: KeyboardEvent) => {
    const onTrigger = e.target === trigger.current;
    if (e.key === "Escape" && open) {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (onTrigger && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      setOpen(!open);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const all = entries();
      const at = all.indexOf(e.target as HTMLButtonElement);
      const next = onTrigger ? 0 : (at + (e.key === "ArrowDown" ? 1 : all.length - 1)) % all.length;
      setOpen(true);
      // The list shows on the next paint; the entry takes the focus then.
      requestAnimationFrame(() => entries()[next]?.focus());
    }
  };
  const onBlur = (e: FocusEvent) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setOpen(false);
  };
  const item = (label: string, Icon: typeof Copy, action: () => void, cls = "") => (
    <li>
      <button
        type="button"
        className={cls}
        onClick={() => {
          close();
          action();
        }}
      >
        <Icon size={16} />
        {label}
      </button>
    </li>
  );
  return (
    <div ref={root} className={"dropdown dropdown-end" + (open ? " dropdown-open" : "")} onKeyDown={onKeyDown} onBlur={onBlur}>
      <div
        ref={trigger}
        tabIndex={0}
        role="button"
        aria-label="Tool actions"
        aria-haspopup="menu"
        aria-expanded={open}
        className="btn btn-ghost btn-square btn-sm"
        // The theme makes a focused drop-down's button ignore the pointer;
        // a click must still open and close it.
        style={{ pointerEvents: "auto" }}
        onClick={() => setOpen(!open)}
      >
        <EllipsisVertical size={16} />
      </div>
      {/* Not a stop of Tab: its entries are. */}
      <ul
        ref={list}
        tabIndex={-1}
        className="menu dropdown-content z-30 w-52 rounded-box bg-base-100 p-2 shadow-lg"
        style={open ? undefined : { display: "none" }}
      >
        {item("Edit Tool", Pencil, onEdit)}
        {item("Duplicate Tool", Copy, onDuplicate)}
        {item("View Folder", Folder, onViewFolder)}
        {item("Delete", Trash2, onDelete, "text-error")}
      </ul>
    </div>
  );
}
