// The frame shared by the library dialogs: a heading with a close button and
// a body; closing does nothing while `locked`.
import type { ReactNode } from "react";
import { X } from "lucide-react";

export function Modal(props: {
  title: string;
  subtitle?: string;
  onClose: () => void;
  locked?: boolean;
  wide?: boolean;
  label: string;
  children: ReactNode;
  footer?: ReactNode;
}) {
  const close = () => {
    if (!props.locked) props.onClose();
  };
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true" aria-label={props.label}>
      <div className={`modal-box flex max-h-[90vh] flex-col ${props.wide ? "max-w-3xl" : "max-w-2xl"}`}>
        <div className="mb-4 flex items-start justify-between gap-4">
          <div className="min-w-0">
            <h2 className="text-xl font-bold break-words">{props.title}</h2>
            {props.subtitle && <p className="text-sm opacity-70">{props.subtitle}</p>}
          </div>
          <button type="button" className="btn btn-ghost btn-sm btn-circle" aria-label="Close" disabled={props.locked} onClick={close}>
            <X className="h-4 w-4" />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto">{props.children}</div>
        {props.footer && <div className="modal-action">{props.footer}</div>}
      </div>
      <div className="modal-backdrop" onClick={close} />
    </div>
  );
}

export function Required() {
  return <span className="text-error">*</span>;
}

export function RequiredNote() {
  return (
    <p className="text-xs opacity-70">
      Fields marked with <span className="text-error">*</span> are required
    </p>
  );
}

export function FieldError({ text }: { text?: string }) {
  return text ? <p className="text-error mt-1 text-sm">{text}</p> : null;
}
