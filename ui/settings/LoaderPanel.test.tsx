import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { rig, type Rig } from "../test-support/setup";
import { LoaderPanel } from "./LoaderPanel";
import { deferred, renderWithCache } from "../test-support/render";
import { loaderStatuses as statuses } from "../test-support/settingsScript";

let r: Rig;
const renderPanel = () => renderWithCache(<LoaderPanel />);
const row = (host: string) => within(screen.getByTestId(`loader-${host}`));
const statusOf = (host: string) => row(host).getByTestId("loader-status").textContent;
const buttonOf = (host: string) => row(host).queryByRole("button") as HTMLButtonElement | null;


describe("loader rows", () => {
  it("shows each host with its status and the action that fits it", async () => {
    r = rig({
      get_loader_status: statuses({ blender: "up_to_date", sketchup: "needs_update", rhino: "partial", revit: "not_installed" }),
    });
    renderPanel();
    await waitFor(() => expect(statusOf("blender")).toBe("✓ Installed"));
    const seen = ["blender", "sketchup", "rhino", "revit"].map((h) => [statusOf(h), buttonOf(h)?.textContent]);
    expect(seen).toEqual([
      ["✓ Installed", "Uninstall"],
      ["Update available", "Update"],
      ["Partially installed", "Install"],
      ["Not installed", "Install"],
    ]);
    expect(row("rhino").getByRole("img").getAttribute("alt")).toBe("Rhino");
    expect(row("rhino").getByRole("img").getAttribute("src")).toBe("/software-logos/rhino.png");
  });

  it("offers no button for a host that is not detected", async () => {
    r = rig({ get_loader_status: statuses({}) });
    renderPanel();
    await waitFor(() => expect(statusOf("revit")).toBe("Not detected"));
    expect(buttonOf("revit")).toBeNull();
  });

  it("shows dashes with Install when the status cannot be read, after one retry", async () => {
    r = rig({
      get_loader_status: () => {
        throw "scan failed";
      },
    });
    renderPanel();
    await waitFor(() => expect(r.bridge.callsOf("get_loader_status")).toHaveLength(2));
    for (const host of ["blender", "sketchup", "rhino", "revit"]) {
      expect(statusOf(host)).toBe("—");
      expect(buttonOf(host)?.textContent).toBe("Install");
    }
  });
});

describe("install and removal", () => {
  it("installs with version null, reads the status again and tells every window", async () => {
    let installed = false;
    r = rig({
      get_loader_status: () => statuses({ blender: installed ? "up_to_date" : "not_installed" }),
      install_loader: () => {
        installed = true;
        return null;
      },
    });
    renderPanel();
    await waitFor(() => expect(buttonOf("blender")?.textContent).toBe("Install"));
    fireEvent.click(buttonOf("blender")!);
    await waitFor(() => expect(statusOf("blender")).toBe("✓ Installed"));
    expect(r.bridge.callsOf("install_loader")).toEqual([{ software: "blender", version: null }]);
    expect(r.bridge.callsOf("get_loader_status")).toHaveLength(2);
    await waitFor(() => expect(r.bridge.emitted).toEqual([{ event: "loader:status-changed", payload: null }]));
  });

  it("moves the busy mark to the latest host while the first install still refreshes", async () => {
    const first = deferred<null>();
    const second = deferred<null>();
    const pending: Record<string, Promise<null>> = { blender: first.promise, sketchup: second.promise };
    r = rig({
      get_loader_status: statuses({ blender: "not_installed", sketchup: "not_installed", revit: "up_to_date" }),
      install_loader: ({ software }) => pending[software],
      uninstall_loader: () => new Promise<null>(() => {}),
    });
    renderPanel();
    await waitFor(() => expect(buttonOf("blender")?.textContent).toBe("Install"));

    fireEvent.click(buttonOf("blender")!);
    await waitFor(() => expect(buttonOf("blender")!.disabled).toBe(true));
    expect(row("blender").getByLabelText("Working")).toBeTruthy();

    fireEvent.click(buttonOf("sketchup")!);
    await waitFor(() => expect(buttonOf("sketchup")!.disabled).toBe(true));
    expect(buttonOf("blender")!.disabled).toBe(false);
    expect(buttonOf("blender")!.textContent).toBe("Install");

    // A removal elsewhere runs beside the install, each with its own mark.
    fireEvent.click(buttonOf("revit")!);
    await waitFor(() => expect(buttonOf("revit")!.disabled).toBe(true));
    expect(buttonOf("sketchup")!.disabled).toBe(true);

    await act(async () => first.resolve(null));
    await waitFor(() => expect(r.bridge.callsOf("get_loader_status")).toHaveLength(2));
    expect(buttonOf("sketchup")!.disabled).toBe(true);
    await act(async () => second.resolve(null));
    await waitFor(() => expect(buttonOf("sketchup")!.disabled).toBe(false));
  });

  it("shows a failed request's error under its own row after one retry, until the next request", async () => {
    let fail = true;
    r = rig({
      get_loader_status: statuses({ blender: "up_to_date", sketchup: "not_installed" }),
      uninstall_loader: () => {
        if (fail) throw "4.2: Failed to remove Blender loader dir: Permission denied";
        return null;
      },
    });
    renderPanel();
    await waitFor(() => expect(buttonOf("blender")?.textContent).toBe("Uninstall"));
    fireEvent.click(buttonOf("blender")!);
    await row("blender").findByText("4.2: Failed to remove Blender loader dir: Permission denied");
    expect(r.bridge.callsOf("uninstall_loader")).toHaveLength(2);
    expect(row("sketchup").queryByText(/Failed/)).toBeNull();
    expect(r.bridge.emitted).toHaveLength(0);

    fail = false;
    fireEvent.click(buttonOf("blender")!);
    await waitFor(() => expect(row("blender").queryByText(/Failed to remove/)).toBeNull());
  });
});
