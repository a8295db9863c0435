import { describe, expect, it } from "vitest";
import { findInstallation, installationLabel } from "./installations";

const brew = { path: "/opt/homebrew/bin/claude", version: "2.0.1", source: "homebrew", installation_type: "System" };
const local = { path: "/home/u/.local/bin/claude", version: null, source: "local-bin", installation_type: "System" };

describe("installation entries", () => {
  it.each([
    [brew, "/opt/homebrew/bin/claude (2.0.1) • homebrew"],
    [local, "/home/u/.local/bin/claude  • local-bin"],
    [{ ...local, version: undefined }, "/home/u/.local/bin/claude  • local-bin"],
    [{ ...local, version: "" }, "/home/u/.local/bin/claude  • local-bin"],
  ])("labels %o", (inst, label) => {
    expect(installationLabel(inst)).toBe(label);
  });

  it("finds only the exact path", () => {
    const list = [brew, local];
    expect(findInstallation(list, "/home/u/.local/bin/claude")).toBe(local);
    expect(findInstallation(list, "/opt/homebrew/bin/claude/")).toBeNull();
    expect(findInstallation(list, "/OPT/homebrew/bin/claude")).toBeNull();
    expect(findInstallation(list, null)).toBeNull();
    expect(findInstallation([], brew.path)).toBeNull();
  });
});
