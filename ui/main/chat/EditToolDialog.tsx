// The dialog that renames the open tool and changes its description.
import { useState } from "react";
import { Modal } from "../../shared/Modal";
import { useStore } from "../app/store";

export function EditToolDialog({ onClose }: { onClose: () => void }) {
  const tool = useStore((s) => s.currentTool);
  const updateToolInfo = useStore((s) => s.updateToolInfo);
  const [name, setName] = useState(tool?.name ?? "");
  const [description, setDescription] = useState(tool?.description ?? "");
  const save = async () => {
    if (!tool) return;
    const n = name.trim();
    const d = description.trim();
    try {
      await updateToolInfo(tool.id, n !== tool.name ? n : "", d !== (tool.description ?? "") ? d : "");
      onClose();
    } catch (e) {
      console.error("Failed to update tool info:", e);
    }
  };
  return (
    <Modal
      label="Edit Tool"
      title="Edit Tool"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={name.trim() === ""} onClick={() => void save()}>
            Save
          </button>
        </>
      }
    >
      <label className="mb-1 block text-sm font-medium" htmlFor="edit-tool-name">
        Tool Name
      </label>
      <input id="edit-tool-name" className="input input-bordered mb-3 w-full" placeholder="Enter tool name" value={name} onChange={(e) => setName(e.target.value)} />
      <label className="mb-1 block text-sm font-medium" htmlFor="edit-tool-description">
        Description
      </label>
      <textarea
        id="edit-tool-description"
        className="textarea textarea-bordered w-full"
        rows={3}
        placeholder="Enter tool description (optional)"
        value={description}
        onChange={(e) => setDescription(e.target.value)}
      />
    </Modal>
  );
}
