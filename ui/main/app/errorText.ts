// A failure as the text shown or logged for it: a command's error text as it
// is, an Error by its message.
export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
