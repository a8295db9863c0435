// The pieces of the library's form dialogs: required marks, field errors,
// text fields, media headings, and the footer and outcome of a change.
import type { ReactNode } from "react";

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
