import { useState } from "react";

export function ChoiceChips({ choices, onChoiceSelected, disabled = false }: { choices: string[]; onChoiceSelected: (c: string) => void; disabled?: boolean }) {
  const [chosen, setChosen] = useState<string | null>(null);
  const locked = disabled || chosen !== null;
  return (
    <div className="mt-2 flex flex-wrap gap-2" data-testid="choice-chips">
      {choices.map((c, i) => (
        <button
          key={i}
          type="button"
          className={"btn btn-sm " + (chosen === c ? "btn-primary" : "btn-outline" + (locked ? " opacity-40" : ""))}
          disabled={locked}
          onClick={() => {
            if (locked) return;
            setChosen(c);
            onChoiceSelected(c);
          }}
        >
          {c}
        </button>
      ))}
    </div>
  );
}
