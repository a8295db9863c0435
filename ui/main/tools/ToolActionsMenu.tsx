import { Copy, EllipsisVertical, Folder, Pencil, Trash2 } from "lucide-react";
import { useRef, useState, type FocusEvent, type KeyboardEvent } from "react";

interface Props {
  onEdit(): void;
  onDuplicate(): void;
  onViewFolder(): void;
  onDelete(): void;
}

// A focus-held drop-down: open while it holds the keyboard focus. Escape and
// a chosen entry close it and leave the focus on its button, which opens it
// again when pressed.
export function ToolActionsMenu({ onEdit, onDuplicate, onViewFolder, onDelete }: Props) {
  const trigger = useRef<HTMLDivElement>(null);
  const [dismissed, setDismissed] = useState(false);
  const dismiss = () => {
    setDismissed(true);
    trigger.current?.focus();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && !dismissed) {
      e.preventDefault();
      e.stopPropagation();
      dismiss();
    } else if ((e.key === "Enter" || e.key === " " || e.key === "ArrowDown") && e.target === trigger.current) {
      e.preventDefault();
      setDismissed(false);
    }
  };
  // Leaving for anywhere but a dialog one of the entries opened ends the
  // dismissal, so that coming back opens the menu as before.
  const onBlur = (e: FocusEvent) => {
    const to = e.relatedTarget as Element | null;
    if (!e.currentTarget.contains(to) && !to?.closest('[aria-modal="true"]')) setDismissed(false);
  };
  const item = (label: string, Icon: typeof Copy, action: () => void, cls = "") => (
    <li>
      <button
        className={cls}
        onClick={() => {
          dismiss();
          action();
        }}
      >
        <Icon size={16} />
        {label}
      </button>
    </li>
  );
  return (
    <div className="dropdown dropdown-end" onKeyDown={onKeyDown} onBlur={onBlur}>
      <div
        ref={trigger}
        tabIndex={0}
        role="button"
        aria-label="Tool actions"
        aria-haspopup="menu"
        className="btn btn-ghost btn-square btn-sm"
        // The theme makes a focused drop-down's button ignore the pointer;
        // after a dialog gives the focus back here, a click must still open it.
        style={{ pointerEvents: "auto" }}
        onMouseDown={() => setDismissed(false)}
      >
        <EllipsisVertical size={16} />
      </div>
      <ul tabIndex={0} className="menu dropdown-content z-30 w-52 rounded-box bg-base-100 p-2 shadow-lg" style={dismissed ? { display: "none" } : undefined}>
        {item("Edit Tool", Pencil, onEdit)}
        {item("Duplicate Tool", Copy, onDuplicate)}
        {item("View Folder", Folder, onViewFolder)}
        {item("Delete", Trash2, onDelete, "text-error")}
      </ul>
    </div>
  );
}
