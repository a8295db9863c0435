// A modal dialog's outermost element with the shared keyboard behaviour of
// useModal, for dialogs that draw their own frame.
import type { ReactNode } from "react";
import { useModal, type ModalOptions } from "./useModal";

export function ModalLayer(props: ModalOptions & { label: string; className: string; testId?: string; children: ReactNode }) {
  const ref = useModal({ onEscape: props.onEscape, level: props.level });
  return (
    <div ref={ref} tabIndex={-1} role="dialog" aria-modal="true" aria-label={props.label} className={props.className} data-testid={props.testId}>
      {props.children}
    </div>
  );
}
