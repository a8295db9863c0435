// The frame shared by the library dialogs: a heading with a close button and
// a body; closing does nothing while `locked`.
import type { ReactNode } from "react";
import { X } from "lucide-react";
import { useModal } from "../../shared/useModal";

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
  const ref = useModal({ onEscape: close });
  return (
    <div ref={ref} tabIndex={-1} className="modal modal-open" role="dialog" aria-modal="true" aria-label={props.label}>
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

// The footer of a form dialog: the required-fields note, Cancel and the
// submit button with its idle, busy and done texts.
export function ChangeFooter(props: {
  busy: boolean;
  done: boolean;
  onCancel: () => void;
  onSubmit: () => void;
  texts: [idle: string, busy: string, done: string];
}) {
  const locked = props.busy || props.done;
  return (
    <div className="flex w-full items-center justify-between gap-2">
      <RequiredNote />
      <div className="flex gap-2">
        <button type="button" className="btn" disabled={locked} onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" className={`btn ${props.done ? "btn-success" : "btn-primary"}`} disabled={locked} onClick={props.onSubmit}>
          {props.busy && <span className="loading loading-spinner loading-sm" />}
          {props.done ? props.texts[2] : props.busy ? props.texts[1] : props.texts[0]}
        </button>
      </div>
    </div>
  );
}

// The outcome of a form dialog's change: its error box, its success line, and
// the progress of its uploads while it runs.
export function ChangeStatus(props: { error: string | null; success: string | null; progress: ReactNode }) {
  return (
    <>
      {props.error && (
        <div role="alert" className="alert alert-error break-words">
          {props.error}
        </div>
      )}
      {props.success && (
        <div role="status" className="alert alert-success">
          {props.success}
        </div>
      )}
      {props.progress}
    </>
  );
}

export function TextField(props: {
  label: string;
  required?: boolean;
  placeholder?: string;
  value: string;
  disabled?: boolean;
  onChange: (value: string) => void;
  error?: string;
  multiline?: boolean;
}) {
  const common = {
    placeholder: props.placeholder,
    value: props.value,
    disabled: props.disabled,
  };
  return (
    <div>
      <label className="block">
        <span className="text-sm">
          {props.label} {props.required && <Required />}
        </span>
        {props.multiline ? (
          <textarea className="textarea textarea-bordered w-full" {...common} onChange={(e) => props.onChange(e.target.value)} />
        ) : (
          <input className="input input-bordered w-full" {...common} onChange={(e) => props.onChange(e.target.value)} />
        )}
      </label>
      <FieldError text={props.error} />
    </div>
  );
}

export function MediaHeading({ label, count, note }: { label: string; count: string; note: string }) {
  return (
    <>
      <div className="flex items-baseline justify-between">
        <span className="text-sm font-medium">{label}</span>
        <span className="text-xs opacity-70">{count}</span>
      </div>
      <p className="text-xs opacity-70">{note}</p>
    </>
  );
}
