// A card's clone of a library tool into My Tools, with its progress.
import { useEffect, useRef, useState } from "react";
import { call } from "../../shared/commands";
import type { SoftwareType } from "../../shared/commands";
import { executeWithTokenRefresh, useStore } from "../app/store";
import { StoreFileService } from "../../shared/storeFile";
import { cloneLibraryTool } from "../../shared/library/actions";
import { errorText } from "../../shared/errorText";
import { libraryApi } from "../../shared/library/client";
import type { LibraryTool } from "../../shared/library/LibraryApi";

export function useClone(tool: LibraryTool) {
  const [cloning, setCloning] = useState(false);
  const [cloned, setCloned] = useState(false);
  // The name of the tool the last clone added to My Tools.
  const [clonedAs, setClonedAs] = useState<string | null>(null);
  // Fraction of the download done; null while unknown.
  const [progress, setProgress] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  async function clone() {
    if (cloning) return;
    setCloning(true);
    setProgress(null);
    setClonedAs(null);
    try {
      await cloneLibraryTool(
        tool,
        {
          api: libraryApi,
          withToken: executeWithTokenRefresh,
          extract: (zipData, softwareType, toolName) =>
            call("extract_tool_zip", { zipData, softwareType: softwareType as SoftwareType, toolName }),
          loadAllTools: () => useStore.getState().loadAllTools(),
          setToolState: (id, fields) => StoreFileService.setToolState(id, { ...fields }),
        },
        setProgress,
      );
      setCloned(true);
      setClonedAs(tool.name);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCloned(false), 2000);
    } catch (err) {
      console.error("Failed to clone tool:", err);
      window.alert("Failed to clone tool: " + errorText(err));
    } finally {
      setCloning(false);
    }
  }
  return { cloning, cloned, clonedAs, progress, clone };
}
