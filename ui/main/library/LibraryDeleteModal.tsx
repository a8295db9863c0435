// Confirms the removal of a published tool; the change belongs to the card.
import { Modal } from "../../shared/Modal";
import { ActionFooter } from "./DialogParts";

export default function LibraryDeleteModal(props: {
  open: boolean;
  onClose: () => void;
  onConfirm: () => void;
  toolName: string;
  deleting: boolean;
}) {
  if (!props.open) return null;
  return (
    <Modal
      label="Delete tool"
      title="Delete Tool"
      onClose={props.onClose}
      locked={props.deleting}
      closeButton
      scroll
      box="max-w-2xl"
      footer={<ActionFooter busy={props.deleting} onClose={props.onClose} onAction={props.onConfirm} closeText="Cancel" actionClass="btn-error" texts={["Delete Tool", "Deleting..."]} />}
    >
      <p className="break-words">{`Are you sure you want to delete "${props.toolName}"?`}</p>
      {/* One cell of the alert's grid, so that the two sentences stand one under the other. */}
      <div className="alert alert-warning mt-4">
        <div className="space-y-1">
          <p>This will remove the tool from the library. Clone records will be kept for user reference.</p>
          <p className="font-semibold">This action cannot be undone.</p>
        </div>
      </div>
    </Modal>
  );
}
