import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Modal } from "./Modal";

type Way = "Escape" | "backdrop" | "close button";

function closeBy(way: Way) {
  if (way === "Escape") fireEvent.keyDown(document, { key: "Escape" });
  else if (way === "backdrop") fireEvent.click(screen.getByTestId("modal-backdrop"));
  else fireEvent.click(screen.getByRole("button", { name: "Close" }));
}

describe("a modal dialog", () => {
  // Every way out of a dialog does the same: close it, unless a change is
  // running or no one may close the dialog that way.
  it.each([
    ["Escape", "closable", 1],
    ["backdrop", "closable", 1],
    ["close button", "closable", 1],
    ["Escape", "locked", 0],
    ["backdrop", "locked", 0],
    ["close button", "locked", 0],
    ["Escape", "without onClose", 0],
    ["backdrop", "without onClose", 0],
  ] as [Way, string, number][])("%s on a %s dialog closes it %i times", (way, kind, closes) => {
    let closed = 0;
    render(
      <Modal label="Ask" title="Ask" closeButton onClose={kind === "without onClose" ? undefined : () => closed++} locked={kind === "locked"}>
        <input placeholder="Answer" />
      </Modal>,
    );
    closeBy(way);
    expect(closed).toBe(closes);
  });

  it("names itself, is modal, and draws its heading, body and actions in the box", () => {
    render(
      <Modal label="Delete tool" title="Delete Tool" subtitle="For good" footer={<button>Delete</button>}>
        <p>Sure?</p>
      </Modal>,
    );
    const dialog = screen.getByRole("dialog", { name: "Delete tool" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    const box = dialog.querySelector(".modal-box")!;
    expect([...box.querySelectorAll("h2, p, .modal-action button")].map((e) => e.textContent)).toEqual(["Delete Tool", "For good", "Sure?", "Delete"]);
  });

  it("as a cover draws its own layer only", () => {
    render(
      <Modal label="Installing" cover="fixed inset-0" testId="overlay">
        <p>Wait</p>
      </Modal>,
    );
    const dialog = screen.getByRole("dialog", { name: "Installing" });
    expect([dialog.className, dialog.dataset.testid, dialog.querySelector(".modal-box, .modal-backdrop")]).toEqual(["fixed inset-0", "overlay", null]);
  });
});
