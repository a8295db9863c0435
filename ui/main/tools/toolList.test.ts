import { describe, expect, it } from "vitest";
import { visibleTools, type ListedTool, type SortKey } from "./toolList";
import { softwareLabel } from "../../shared/softwareLabel";

const tools: ListedTool[] = [
  { id: "a", name: "beta", description: "Makes stairs", softwareType: "sketchup", createdAt: 300, enabled: false },
  { id: "b", name: "Alpha", softwareType: "blender", createdAt: 100 },
  { id: "c", name: "gamma", description: null, softwareType: "revit", createdAt: 0, enabled: true },
  { id: "d", name: "Delta", description: "", softwareType: "rhino", createdAt: 200, enabled: false },
  { id: "e", name: "Epsilon", softwareType: "sketchup", createdAt: 300 },
];
const ids = (list: ListedTool[]) => list.map((t) => t.id).join("");

describe("visibleTools", () => {
  it.each<[SortKey, string]>([
    ["date-newest", "aedbc"], // equal times keep the list order; 0 is last
    ["date-oldest", "cbdae"],
    ["name-asc", "badec"],
    ["name-desc", "cedab"],
    ["type", "bcdae"],
    ["status", "bcead"],
  ])("sorts by %s", (key, want) => {
    expect(ids(visibleTools(tools, "", "all", key))).toBe(want);
  });

  it.each([
    ["STAIRS", "all", "a"], // description only
    ["TA", "all", "ad"], // beta, Delta: names, case-insensitive
    ["", "sketchup", "ae"],
    ["eps", "sketchup", "e"],
    ["nothing", "all", ""],
  ] as const)("search %j in %s", (search, host, want) => {
    expect(ids(visibleTools(tools, search, host, "date-oldest")).split("").sort().join("")).toBe(want);
  });

  it("does not reorder the list it was given", () => {
    const before = ids(tools);
    visibleTools(tools, "", "all", "name-asc");
    expect(ids(tools)).toBe(before);
  });
});

describe("softwareLabel", () => {
  it.each([
    ["blender", "Blender"],
    ["SKETCHUP", "SketchUp"],
    ["rhino", "Rhino"],
    ["Revit", "Revit"],
    ["maya", "maya"],
  ])("%s -> %s", (id, label) => expect(softwareLabel(id)).toBe(label));
});
