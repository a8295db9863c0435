// The framework facilities the main window uses besides its own commands:
// the start links, the application's version, native dialogs.
import { plugin } from "../../shared/ipc";

// The addresses the application was started with (none: an empty list).
export async function startLinks(): Promise<string[]> {
  const links = await plugin("plugin:deep-link|get_current");
  return Array.isArray(links) ? links : [];
}

export const appVersion = (): Promise<string> => plugin("plugin:app|version");

export type DialogKind = "info" | "warning" | "error";

// A yes/no question; resolves true for yes.
export const ask = (message: string, title: string, kind: DialogKind): Promise<boolean> =>
  plugin("plugin:dialog|ask", { message, title, kind });

export const message = async (text: string, title: string, kind: DialogKind): Promise<void> => {
  await plugin("plugin:dialog|message", { message: text, title, kind });
};
