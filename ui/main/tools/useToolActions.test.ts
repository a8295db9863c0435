import { describe, expect, it } from "vitest";
import { useStore } from "../app/store";
import type { SavedTool } from "../../shared/types";
import { fail } from "../../test-support/fakeBridge";
import { rig } from "../../test-support/setup";
import { deleteSavedTool } from "./useToolActions";

const A = "11111111-1111-4111-8111-111111111111";
const B = "22222222-2222-4222-8222-222222222222";
const saved = (id: string): SavedTool => ({ id, workspaceId: id, name: id, softwareType: "rhino", code: "", createdAt: 0, version: 1 });
const versions = [{ commitHash: "c1", message: "m", timestamp: 1, versionNumber: 1 }];

describe("deleteSavedTool", () => {
  it.each([
    ["the tool open in the chat", A, { activeWorkspaceId: null, currentTool: null, toolVersions: [] }],
    ["another tool", B, { activeWorkspaceId: A, currentTool: saved(A), toolVersions: versions }],
  ])("deleting %s", async (_n, id, after) => {
    const r = rig({ delete_tool_metadata: null });
    useStore.setState({ savedTools: [saved(A), saved(B)], currentTool: saved(A), activeWorkspaceId: A, toolVersions: versions });
    await deleteSavedTool(saved(id));
    expect(r.bridge.callsOf("delete_tool_metadata")).toEqual([{ softwareType: "rhino", toolId: id }]);
    expect(useStore.getState()).toMatchObject(after);
    expect(useStore.getState().savedTools.map((t) => t.id)).toEqual([A, B].filter((x) => x !== id));
  });

  it("a failed deletion keeps the chat's tool and the list", async () => {
    rig({ delete_tool_metadata: fail("Failed to delete tool: busy") });
    useStore.setState({ savedTools: [saved(A)], currentTool: saved(A), activeWorkspaceId: A, toolVersions: versions });
    await expect(deleteSavedTool(saved(A))).rejects.toBe("Failed to delete tool: busy");
    expect(useStore.getState()).toMatchObject({ activeWorkspaceId: A, toolVersions: versions, savedTools: [saved(A)] });
  });
});
