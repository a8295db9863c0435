// PLACEHOLDER until the builder chat lands; it replaces this file. It only
// takes over a pre-filled request, as the chat's input does.
import { useEffect, useState } from "react";
import { useStore } from "../../shared/store";

export default function GeneratePage() {
  const prefill = useStore((s) => s.prefillInput);
  const [text, setText] = useState("");
  useEffect(() => {
    if (prefill === null) return;
    setText(prefill);
    useStore.getState().setPrefillInput(null);
  }, [prefill]);
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-6" data-placeholder="generate">
      <p className="opacity-60">Builder chat (placeholder)</p>
      <textarea className="textarea w-full max-w-xl" aria-label="Message" value={text} onChange={(e) => setText(e.target.value)} />
    </div>
  );
}
