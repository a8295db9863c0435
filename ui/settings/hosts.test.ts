import { describe, expect, it } from "vitest";
import { HOST_ROWS, loaderRowLook } from "./hosts";

describe("loader rows", () => {
  it("lists the four hosts in their fixed order with their logos", () => {
    expect(HOST_ROWS.map((h) => [h.key, h.label, h.logo])).toEqual([
      ["blender", "Blender", "/software-logos/blender.png"],
      ["sketchup", "SketchUp", "/software-logos/sketchup.png"],
      ["rhino", "Rhino", "/software-logos/rhino.png"],
      ["revit", "Revit", "/software-logos/revit.png"],
    ]);
  });

  it.each([
    ["up_to_date", "✓ Installed", "success", "uninstall"],
    ["needs_update", "Update available", "warning", "update"],
    ["partial", "Partially installed", "warning", "install"],
    ["not_installed", "Not installed", "muted", "install"],
    ["not_detected", "Not detected", "faint", null],
    [undefined, "—", "faint", "install"],
    // A state the page does not know is treated like no status, never as removable.
    ["constructor", "—", "faint", "install"],
    ["broken", "—", "faint", "install"],
  ])("shows %s as %s", (status, text, tone, action) => {
    expect(loaderRowLook(status)).toEqual({ text, tone, action });
  });
});
