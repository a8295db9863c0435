import { afterEach, describe, expect, it } from "vitest";
import { onlineManager, QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor } from "@testing-library/react";
import { CLOUD_REQUEST, createQueryClient } from "./queryClient";
// The offline case needs one core mutation of a window besides the status's own.
// eslint-disable-next-line import-x/no-restricted-paths
import { useProfileUpdate } from "../main/account/useProfileUpdate";
import { findSoftwareLoaderStatus, useInstallLoader, useLoaderStatus, useUninstallLoader } from "./loaderStatus";
import type { AllLoaderStatus } from "./commands";
import { fail, sequence } from "../test-support/fakeBridge";
import { rig } from "../test-support/setup";

function status(overall: "not_installed" | "up_to_date"): AllLoaderStatus {
  return {
    statuses: [
      {
        software: "blender",
        overall_status: overall,
        versions: [
          {
            version: "4.2",
            loader_installed: overall === "up_to_date",
            installed_loader_version: overall === "up_to_date" ? "1.0.0" : null,
            latest_loader_version: "1.0.0",
            needs_update: false,
          },
        ],
      },
    ],
  };
}

let install: ReturnType<typeof useInstallLoader> | null = null;
let uninstall: ReturnType<typeof useUninstallLoader> | null = null;

function LoaderRow() {
  const q = useLoaderStatus();
  install = useInstallLoader();
  uninstall = useUninstallLoader();
  const blender = findSoftwareLoaderStatus(q.data, "blender");
  return <div data-testid="blender">{q.isError ? "error" : (blender?.overall_status ?? "loading")}</div>;
}

describe("loader status", () => {
  it("is fetched once, and again after an install, which tells every window", async () => {
    const r = rig({
      get_loader_status: sequence<"get_loader_status">(status("not_installed"), status("up_to_date")),
      install_loader: null,
    });
    const client = createQueryClient();
    const view = render(
      <QueryClientProvider client={client}>
        <LoaderRow />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("blender").textContent).toBe("not_installed"));
    view.rerender(
      <QueryClientProvider client={client}>
        <LoaderRow />
      </QueryClientProvider>,
    );
    window.dispatchEvent(new Event("focus"));
    expect(r.bridge.callsOf("get_loader_status")).toHaveLength(1);

    await act(() => install!.mutateAsync({ software: "blender" }));
    await waitFor(() => expect(screen.getByTestId("blender").textContent).toBe("up_to_date"));
    expect(r.bridge.callsOf("install_loader")).toEqual([{ software: "blender", version: null }]);
    expect(r.bridge.emitted).toEqual([{ event: "loader:status-changed", payload: null }]);
    expect(r.bridge.callsOf("get_loader_status")).toHaveLength(2);
  });

  it("a failed removal is tried once more and announces nothing", async () => {
    const r = rig({ get_loader_status: status("up_to_date"), uninstall_loader: fail("4.2: Permission denied") });
    const client = createQueryClient();
    client.setDefaultOptions({ mutations: { retry: 1, retryDelay: 0 } });
    render(
      <QueryClientProvider client={client}>
        <LoaderRow />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("blender").textContent).toBe("up_to_date"));
    await act(async () => {
      await expect(uninstall!.mutateAsync({ software: "blender", version: "4.2" })).rejects.toBe("4.2: Permission denied");
    });
    expect(r.bridge.callsOf("uninstall_loader")).toEqual([
      { software: "blender", version: "4.2" },
      { software: "blender", version: "4.2" },
    ]);
    expect(r.bridge.emitted).toEqual([]);
  });

  it("findSoftwareLoaderStatus is empty before anything is loaded", () => {
    expect(findSoftwareLoaderStatus(undefined, "blender")).toBeUndefined();
    expect(findSoftwareLoaderStatus(status("up_to_date"), "revit")).toBeUndefined();
  });
});

describe("queryClient", () => {
  it("has the application's defaults", () => {
    const d = createQueryClient().getDefaultOptions();
    expect(d.queries).toMatchObject({
      staleTime: 60_000,
      gcTime: 300_000,
      retry: 1,
      retryDelay: 1000,
      refetchOnWindowFocus: false,
      refetchOnReconnect: true,
      networkMode: "always",
    });
    expect(d.mutations).toMatchObject({ retry: 1, networkMode: "always" });
  });
});

describe("while the web view is offline", () => {
  afterEach(() => onlineManager.setOnline(true));

  function Hooks({ children }: { children: (h: { install: ReturnType<typeof useInstallLoader>; uninstall: ReturnType<typeof useUninstallLoader>; profile: ReturnType<typeof useProfileUpdate> }) => void }) {
    const q = useLoaderStatus();
    children({ install: useInstallLoader(), uninstall: useUninstallLoader(), profile: useProfileUpdate() });
    return <div data-testid="blender">{findSoftwareLoaderStatus(q.data, "blender")?.overall_status ?? "loading"}</div>;
  }

  it("core commands still run: the status, its refetch, install, removal and the profile save", async () => {
    const r = rig({
      get_loader_status: sequence<"get_loader_status">(status("not_installed"), status("up_to_date"), status("not_installed")),
      install_loader: null,
      uninstall_loader: null,
      update_user_profile: "Ada Lovelace",
    });
    onlineManager.setOnline(false);
    let h!: Parameters<Parameters<typeof Hooks>[0]["children"]>[0];
    render(
      <QueryClientProvider client={createQueryClient()}>
        <Hooks>{(x) => (h = x)}</Hooks>
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("blender").textContent).toBe("not_installed"));
    await act(() => h.install.mutateAsync({ software: "blender" }));
    await waitFor(() => expect(screen.getByTestId("blender").textContent).toBe("up_to_date"));
    await act(() => h.uninstall.mutateAsync({ software: "blender", version: "4.2" }));
    await waitFor(() => expect(screen.getByTestId("blender").textContent).toBe("not_installed"));
    await act(async () => {
      await expect(h.profile.mutateAsync({ givenName: "Ada", familyName: "Lovelace", accessToken: "t" })).resolves.toBe("Ada Lovelace");
    });
    expect(r.bridge.callsOf("install_loader")).toHaveLength(1);
    expect(r.bridge.callsOf("uninstall_loader")).toHaveLength(1);
    expect(r.bridge.callsOf("update_user_profile")).toHaveLength(1);
    expect(r.bridge.callsOf("get_loader_status")).toHaveLength(3);
  });

  it("requests of the cloud service wait for the network", async () => {
    let sent = 0;
    const client = createQueryClient();
    client.mount(); // as a mounted provider does: go on when the network returns
    onlineManager.setOnline(false);
    const library = client.fetchQuery({ queryKey: ["cloud"], queryFn: () => ++sent, ...CLOUD_REQUEST });
    const mutation = client.getMutationCache().build(client, { mutationFn: async () => ++sent, ...CLOUD_REQUEST }).execute(undefined);
    await waitFor(() => expect(client.getQueryState(["cloud"])?.fetchStatus).toBe("paused"));
    await waitFor(() => expect(client.getMutationCache().getAll()[0].state.isPaused).toBe(true));
    expect(sent).toBe(0);
    onlineManager.setOnline(true);
    await expect(Promise.all([library, mutation])).resolves.toHaveLength(2);
    expect(sent).toBe(2);
    client.unmount();
  });
});
