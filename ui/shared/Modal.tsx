// Every modal dialog of the pages, with the keyboard behaviour of useModal.
// Most are a box over the dimmed window: a heading (with a close button where
// asked), the body, and the actions at its foot; a click on the backdrop does
// what Escape does. `cover` is for a dialog that covers the window and lays out
// its own content: the classes of its layer, and no box or backdrop.
import type { ReactNode } from "react";
import { X } from "lucide-react";
import { useModal } from "./useModal";

export interface ModalProps {
  // The dialog's accessible name.
  label: string;
  // What Escape, the backdrop and the close button do; left out where only the
  // dialog's own controls may end it.
  onClose?: () => void;
  // Closing does nothing meanwhile (a change is running).
  locked?: boolean;
  // Dialogs drawn above others keep the keyboard (see useModal).
  level?: number;
  title?: string;
  subtitle?: string;
  closeButton?: boolean;
  footer?: ReactNode;
  // More classes of the box (its width, its padding).
  box?: string;
  // The body scrolls between a heading and a foot that stay in view.
  scroll?: boolean;
  cover?: string;
  testId?: string;
  children: ReactNode;
}

export function Modal(props: ModalProps) {
  const { onClose, locked } = props;
  const close = onClose && (() => !locked && onClose());
  const ref = useModal({ onEscape: close, level: props.level });
  const layer = { ref, tabIndex: -1, role: "dialog", "aria-modal": true, "aria-label": props.label, "data-testid": props.testId } as const;
  if (props.cover !== undefined) {
    return (
      <div {...layer} className={props.cover}>
        {props.children}
      </div>
    );
  }
  const heading = (props.title !== undefined || props.closeButton) && (
    <div className="mb-3 flex items-start justify-between gap-4">
      <div className="min-w-0">
        {props.title !== undefined && <h2 className="text-lg font-bold break-words">{props.title}</h2>}
        {props.subtitle && <p className="text-sm opacity-70">{props.subtitle}</p>}
      </div>
      {props.closeButton && (
        <button type="button" className="btn btn-ghost btn-sm btn-circle" aria-label="Close" disabled={locked} onClick={close}>
          <X className="h-4 w-4" />
        </button>
      )}
    </div>
  );
  return (
    <div {...layer} className="modal modal-open">
      <div className={"modal-box " + (props.scroll ? "flex max-h-[90vh] flex-col " : "") + (props.box ?? "")}>
        {heading}
        {props.scroll ? <div className="min-h-0 flex-1 overflow-y-auto">{props.children}</div> : props.children}
        {props.footer && <div className="modal-action">{props.footer}</div>}
      </div>
      <div className="modal-backdrop" data-testid="modal-backdrop" onClick={close} />
    </div>
  );
}
