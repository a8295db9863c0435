import { describe, expect, it } from "vitest";
import { commandErrorOr, errorMessageOr, errorText, labelledErrorText } from "./errorText";

const FALLBACK = "Failed to load";

// Each kind of failure the pages meet, and what each reading of it shows.
const CASES: [kind: string, failure: unknown, text: string, labelled: string, messageOr: string, commandOr: string][] = [
  ["a command's text", "Git is not available", "Git is not available", "Git is not available", FALLBACK, "Git is not available"],
  ["a command's blank text", "  ", "  ", "  ", FALLBACK, FALLBACK],
  ["an Error", new Error("bad page"), "bad page", "Error: bad page", "bad page", FALLBACK],
  ["an Error without a message", new Error(""), "", "Error: ", FALLBACK, FALLBACK],
  ["a failed cloud request", { message: "Forbidden", status: 403 }, "Forbidden", "[object Object]", "Forbidden", FALLBACK],
  ["a record without a message", { status: 500 }, "[object Object]", "[object Object]", FALLBACK, FALLBACK],
  ["nothing", undefined, "undefined", "undefined", FALLBACK, FALLBACK],
];

describe("the text of a failure", () => {
  it.each(CASES)("%s", (_kind, failure, text, labelled, messageOr, commandOr) => {
    expect([errorText(failure), labelledErrorText(failure), errorMessageOr(failure, FALLBACK), commandErrorOr(failure, FALLBACK)]).toEqual([
      text,
      labelled,
      messageOr,
      commandOr,
    ]);
  });
});
