import { LogOut, Settings, User } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { call } from "../../shared/commands";
import { useLoaderStatus } from "../../shared/loaderStatus";
import { useStore } from "../app/store";
import { loaderNeedsAttention } from "./loaderWarning";
import { fullName, shortName } from "./userNames";

export function UserMenu() {
  const authUser = useStore((s) => s.authUser);
  const logout = useStore((s) => s.logout);
  const { data: loaderStatus } = useLoaderStatus();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const short = shortName(authUser);

  // Escape closes the open menu and leaves the focus on its button.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  const openSettings = async () => {
    try {
      await call("open_settings_window", {});
      setOpen(false);
    } catch (e) {
      console.error("Failed to open settings window:", e);
    }
  };

  const signOut = async () => {
    try {
      await logout();
      setOpen(false);
    } catch (e) {
      console.error("Logout failed:", e);
    }
  };

  return (
    <div className="relative">
      <button
        ref={button}
        className="btn btn-ghost btn-sm gap-2"
        // The name holds the shown text, so that speaking what one sees works.
        aria-label={short ? short + ", User menu" : "User menu"}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <User size={20} />
        <span className="hidden md:inline" data-testid="user-short-name">
          {short}
        </span>
      </button>
      {open && (
        <>
          <div className="fixed inset-0 z-40" data-testid="user-menu-layer" onClick={() => setOpen(false)} />
          <div
            role="menu"
            className="absolute right-0 top-full z-50 mt-2 w-64 rounded-box border border-base-300 bg-base-100 py-2 shadow-xl"
          >
            <div className="px-4 py-2">
              <div className="font-medium" data-testid="user-full-name">
                {fullName(authUser)}
              </div>
              {authUser?.name ? <div className="text-xs opacity-70">{authUser.email}</div> : null}
            </div>
            <div className="divider my-0" />
            <button role="menuitem" className="flex w-full items-center gap-2 px-4 py-2 hover:bg-base-200" onClick={openSettings}>
              <Settings size={16} />
              <span className="flex-1 text-left">Settings</span>
              {loaderNeedsAttention(loaderStatus) && (
                <span className="h-2 w-2 rounded-full bg-warning" data-testid="loader-warning-dot" />
              )}
            </button>
            <div className="divider my-0" />
            <button
              role="menuitem"
              className="flex w-full items-center gap-2 px-4 py-2 text-error hover:bg-base-200"
              onClick={signOut}
            >
              <LogOut size={16} />
              <span>Logout</span>
            </button>
          </div>
        </>
      )}
    </div>
  );
}
