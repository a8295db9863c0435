import { QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createQueryClient } from "../../shared/queryClient";
import type { LibraryTool } from "../../shared/library/LibraryApi";
import { rig } from "../../test-support/setup";
import LibraryToolCard from "./LibraryToolCard";

const tool = (softwareType: string): LibraryTool => ({
  toolId: "t-" + softwareType,
  name: "Tool for " + softwareType,
  description: "",
  softwareType,
  version: "1.0.0",
  tier: "public",
  createdAt: 1,
  updatedAt: 1,
});

describe("a library card", () => {
  it.each([
    ["blender", "Blender"],
    ["BLENDER", "Blender"],
    ["sketchUp", "SketchUp"],
    ["Revit", "Revit"],
    ["maya", "maya"],
  ])("labels the host program %s as My Tools does: %s", (softwareType, label) => {
    rig();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <LibraryToolCard tool={tool(softwareType)} />
      </QueryClientProvider>,
    );
    expect(screen.getByTestId("library-card").querySelector(".badge-outline")?.textContent).toBe(label);
  });
});
