// The text shown or logged for a failure. A core command rejects with its own
// plain text, page code throws Errors, and a cloud request fails with a record
// that carries a message (HttpFailure); each helper below reads them its way.

function carriedMessage(e: unknown): string | undefined {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
  return undefined;
}

/** A command's text as it is, else the message the failure carries, else the value as text. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  return carriedMessage(e) ?? String(e);
}

/** As errorText, but an Error reads "Error: " and its message (the form a run's notices use). */
export function labelledErrorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return "Error: " + e.message;
  return String(e);
}

/** The message an Error or a failed request carries when it is not empty, else the fallback
 *  (a command's bare text among them: where this is used, the page's own words say it better). */
export function errorMessageOr(e: unknown, fallback: string): string {
  return carriedMessage(e) || fallback;
}

/** A command's text when it is not blank, else the fallback (also for an Error, a fault of the page). */
export function commandErrorOr(e: unknown, fallback: string): string {
  return typeof e === "string" && e.trim() !== "" ? e : fallback;
}
