// Finds the agent's questions ("QUESTION: ") and answer choices ("CHOICE: ") in its text.
import type { QuestionGroup } from "./streamTypes";

const CHOICE = "CHOICE: ";
const QUESTION = "QUESTION: ";

// The rest of a line after the prefix (trimmed), or null when it is not such a line.
function restAfter(line: string, prefix: string): string | null {
  const s = line.trimStart();
  return s.startsWith(prefix) ? s.slice(prefix.length).trim() : null;
}

function lines(text: string): string[] {
  return text.split("\n");
}

export const ChoiceParser = {
  parseChoices(text: string): string[] {
    const out: string[] = [];
    for (const l of lines(text)) {
      const rest = restAfter(l, CHOICE);
      if (rest) out.push(rest);
    }
    return out;
  },

  stripChoiceLines(text: string): string {
    return lines(text)
      .filter((l) => restAfter(l, CHOICE) === null)
      .join("\n")
      .trim();
  },

  parseQuestionGroups(text: string): QuestionGroup[] {
    const groups: QuestionGroup[] = [];
    let open: QuestionGroup | null = null;
    for (const l of lines(text)) {
      const q = restAfter(l, QUESTION);
      if (q !== null) {
        if (open) groups.push(open);
        open = { question: q, choices: [] };
        continue;
      }
      const c = restAfter(l, CHOICE);
      if (c && open) open.choices.push(c);
    }
    if (open) groups.push(open);
    return groups;
  },

  stripQuestionLines(text: string): string {
    return lines(text)
      .filter((l) => restAfter(l, QUESTION) === null && restAfter(l, CHOICE) === null)
      .join("\n")
      .trim();
  },
};
