/** Whether a value (of a stored file, a claim, an answer) is text with something in it. */
export function nonEmpty(v: unknown): v is string {
  return typeof v === "string" && v.length > 0;
}
