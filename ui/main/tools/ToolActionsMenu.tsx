import { Copy, EllipsisVertical, Folder, Pencil, Trash2 } from "lucide-react";

interface Props {
  onEdit(): void;
  onDuplicate(): void;
  onViewFolder(): void;
  onDelete(): void;
}

// A focus-held drop-down: open while it holds the keyboard focus.
export function ToolActionsMenu({ onEdit, onDuplicate, onViewFolder, onDelete }: Props) {
  const item = (label: string, Icon: typeof Copy, action: () => void, cls = "") => (
    <li>
      <button className={cls} onClick={action}>
        <Icon size={16} />
        {label}
      </button>
    </li>
  );
  return (
    <div className="dropdown dropdown-end">
      <div tabIndex={0} role="button" aria-label="Tool actions" className="btn btn-ghost btn-square btn-sm">
        <EllipsisVertical size={16} />
      </div>
      <ul tabIndex={0} className="menu dropdown-content z-30 w-52 rounded-box bg-base-100 p-2 shadow-lg">
        {item("Edit Tool", Pencil, onEdit)}
        {item("Duplicate Tool", Copy, onDuplicate)}
        {item("View Folder", Folder, onViewFolder)}
        {item("Delete", Trash2, onDelete, "text-error")}
      </ul>
    </div>
  );
}
