// The pieces of the library's dialogs: required marks, field errors, text
// fields, media headings, the frame, footer and outcome of a change, and the
// footer of a dialog with one action.
import type { ReactNode } from "react";
import { Modal } from "../../shared/Modal";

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

// After a failed check of a form: the first field marked at fault, in the
// order the form shows them, is scrolled into view and takes the focus, so
// that its message is not left out of sight. Runs once the marks are drawn.
export function showFirstFault() {
  requestAnimationFrame(() => {
    const field = document.querySelector<HTMLElement>('[aria-modal="true"] [aria-invalid="true"]');
    if (!field) return;
    field.scrollIntoView({ block: "center" });
    field.focus({ preventScroll: true });
  });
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

// A form dialog that makes a change: its heading, the change's outcome above
// the form, and its footer; it stays open while the change runs.
export function ChangeDialog(props: {
  label: string;
  title: string;
  subtitle: string;
  onClose: () => void;
  onSubmit: () => void;
  busy: boolean;
  done: boolean;
  texts: [idle: string, busy: string, done: string];
  error: string | null;
  success: string | null;
  progress: ReactNode;
  children: ReactNode;
}) {
  return (
    <Modal
      label={props.label}
      title={props.title}
      subtitle={props.subtitle}
      onClose={props.onClose}
      locked={props.busy}
      closeButton
      scroll
      box="max-w-3xl"
      footer={<ChangeFooter busy={props.busy} done={props.done} onCancel={props.onClose} onSubmit={props.onSubmit} texts={props.texts} />}
    >
      <div className="space-y-5">
        <ChangeStatus error={props.error} success={props.success} progress={props.progress} />
        {props.children}
      </div>
    </Modal>
  );
}

// The footer of a dialog with one action: the button that leaves it, then the
// action's button with its idle and busy texts; neither takes a click while
// the action runs.
export function ActionFooter(props: {
  busy: boolean;
  onClose: () => void;
  onAction: () => void;
  closeText: string;
  actionClass: string;
  texts: [idle: string, busy: string];
}) {
  return (
    <>
      <button type="button" className="btn" disabled={props.busy} onClick={props.onClose}>
        {props.closeText}
      </button>
      <button type="button" className={`btn ${props.actionClass}`} disabled={props.busy} onClick={props.onAction}>
        {props.busy && <span className="loading loading-spinner loading-sm" />}
        {props.busy ? props.texts[1] : props.texts[0]}
      </button>
    </>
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
    "aria-invalid": props.error ? true : undefined,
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
