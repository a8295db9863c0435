// The texts a request is sent with.

const HOST_INSTRUCTIONS: Record<string, string> = {
  revit:
    "Revit specifics: IronPython 2.7 syntax (no f-strings), access via __revit__, NO Transaction wrappers (Corvanta handles), NO TaskDialog unless requested.\n" +
    "Standard setup: uiapp = __revit__; uidoc = uiapp.ActiveUIDocument; doc = uidoc.Document if uidoc else None",
  rhino: 'Rhino specifics: IronPython 2.7 (no f-strings), define execute() function, add \'if __name__ == "__main__": execute()\'',
  blender: "Blender specifics: Define main() or execute() function. Don't clear existing objects unless requested. No wrapper functions.",
  sketchup: "SketchUp specifics: Direct tool logic (no undo wrappers - Corvanta handles). No menu items.",
};

/** The request: the text, then a blank line and the image references when there are any. */
export function requestWithImages(text: string, imagePaths: readonly string[]): string {
  if (imagePaths.length === 0) return text;
  return text + "\n\n" + imagePaths.map((p) => '@"' + p + '"').join(" ");
}

/** The wrapping of the first request of a conversation. */
export function firstRequestText(host: string, request: string, editing: boolean): string {
  const ext = host === "sketchup" ? "rb" : "py";
  if (editing) {
    return (
      "Continue working on this " + host + " tool:\n\n" + request + "\n\n" +
      "IMPORTANT: Do not provide any preamble or explanation text before taking action. Immediately use the appropriate tools (Write/Edit/Read) to complete the task, then output the metadata." +
      "Update tool." + ext + " as needed using Read/Edit tools."
    );
  }
  return (
    "Generate a " + host + " tool:\n\n" + request + "\n\n" +
    "IMPORTANT: Do not provide any preamble or explanation text before taking action. Immediately use the Write tool to create the file, then output the metadata in the same response." +
    "Create tool." + ext + " using Write tool.\n" +
    (HOST_INSTRUCTIONS[host] ?? "Write entry point code for Corvanta loader.")
  );
}

/** The user's text as shown in the chat: every line break made a markdown hard break. */
export function shownUserText(text: string): string {
  return text.replace(/\n/g, "  \n");
}

/** The last part of a path, split at "/" or "\". */
export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
}

/** The composed answers of a question form: "1. answer" per group, one a line. */
export function composeAnswers(answers: readonly string[]): string {
  return answers.map((a, i) => String(i + 1) + ". " + a.trim()).join("\n");
}
