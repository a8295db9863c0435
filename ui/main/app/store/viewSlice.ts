// Which view shows, for which host program.
import type { SetStore, ViewActions, ViewState } from "./types";

export function initialViewState(): ViewState {
  return { selectedSoftware: "blender", currentView: "mytools", showBackupHistory: false };
}

export function viewSlice(set: SetStore): ViewState & ViewActions {
  return {
    ...initialViewState(),
    setSelectedSoftware: (selectedSoftware) => set({ selectedSoftware }),
    setCurrentView: (currentView) => set({ currentView }),
    setShowBackupHistory: (showBackupHistory) => set({ showBackupHistory }),
    toggleBackupHistory: () => set((s) => ({ showBackupHistory: !s.showBackupHistory })),
  };
}
