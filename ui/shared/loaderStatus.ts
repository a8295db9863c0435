// The loader status of the host programs, fetched once per window and again
// after an install, a removal or the event loader:status-changed.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { call } from "./commands";
import type { AllLoaderStatus, SoftwareLoaderStatus } from "./commands";
import { emit, events } from "./ipc";

export const LOADER_STATUS_KEY = ["loaderStatus"] as const;

export function useLoaderStatus() {
  return useQuery({
    queryKey: LOADER_STATUS_KEY,
    queryFn: () => call("get_loader_status"),
    staleTime: Infinity,
    gcTime: Infinity,
    retry: 1,
    refetchOnWindowFocus: false,
  });
}

export interface LoaderTarget {
  software: string;
  version?: string | null;
}

function useLoaderMutation(command: "install_loader" | "uninstall_loader") {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ software, version }: LoaderTarget) => call(command, { software, version: version ?? null }),
    onSuccess: async () => {
      // The other window learns of the change; a failed announcement does not
      // undo the install.
      emit(events.loaderStatusChanged).catch((e) => console.error("Failed to announce the loader change:", e));
      await client.invalidateQueries({ queryKey: LOADER_STATUS_KEY });
    },
  });
}

export function useInstallLoader() {
  return useLoaderMutation("install_loader");
}

export function useUninstallLoader() {
  return useLoaderMutation("uninstall_loader");
}

export function findSoftwareLoaderStatus(
  all: AllLoaderStatus | undefined | null,
  software: string,
): SoftwareLoaderStatus | undefined {
  return all?.statuses.find((s) => s.software === software);
}
