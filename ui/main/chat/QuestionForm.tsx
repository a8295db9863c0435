import { useState } from "react";
import { composeAnswers } from "./requestText";
import type { QuestionGroup } from "./streamTypes";

export function QuestionForm({ groups, onSubmit, disabled }: { groups: QuestionGroup[]; onSubmit: (text: string) => void; disabled: boolean }) {
  const [answers, setAnswers] = useState<string[]>(() => groups.map(() => ""));
  const setAnswer = (i: number, v: string) => setAnswers((a) => a.map((x, j) => (j === i ? v : x)));
  const complete = groups.every((_, i) => (answers[i] ?? "").trim() !== "");
  return (
    <div className="mt-3 flex flex-col gap-4" data-testid="question-form">
      {groups.map((g, i) => (
        <div key={i} className="flex flex-col gap-2">
          <p className="text-sm font-medium opacity-70">{g.question}</p>
          {g.choices.length > 0 ? (
            <div className="flex flex-wrap gap-2">
              {g.choices.map((c, k) => (
                <button
                  key={k}
                  type="button"
                  className={"btn btn-sm " + (answers[i] === c ? "btn-primary" : "btn-outline" + (disabled ? " opacity-40" : ""))}
                  disabled={disabled}
                  onClick={() => setAnswer(i, c)}
                >
                  {c}
                </button>
              ))}
            </div>
          ) : (
            <input
              type="text"
              className="input input-sm input-bordered w-full max-w-xs"
              placeholder="Type your answer…"
              value={answers[i] ?? ""}
              disabled={disabled}
              onChange={(e) => setAnswer(i, e.target.value)}
            />
          )}
        </div>
      ))}
      <div>
        <button type="button" className="btn btn-primary btn-sm" disabled={!complete || disabled} onClick={() => onSubmit(composeAnswers(answers))}>
          Continue →
        </button>
      </div>
    </div>
  );
}
