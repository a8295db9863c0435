// The host programs a tool can be built for, in the picker's order.
import type { SoftwareType } from "../../shared/commands";

export const SOFTWARE: { value: SoftwareType; label: string; logo: string }[] = [
  { value: "blender", label: "Blender", logo: "/software-logos/blender.png" },
  { value: "sketchup", label: "SketchUp", logo: "/software-logos/sketchup.png" },
  { value: "rhino", label: "Rhino", logo: "/software-logos/rhino.png" },
  { value: "revit", label: "Revit", logo: "/software-logos/revit.png" },
];


export function softwareLogo(value: string): string {
  return SOFTWARE.find((s) => s.value === value)?.logo ?? "";
}

/** Where BYOK users learn to sign in to Claude Code. */
export const CLAUDE_LOGIN_DOCS = "https://docs.anthropic.com/en/docs/claude-code/quickstart#step-2-log-in-to-your-account";

/** The notice for a BYOK user without a Claude login; login is the installation's own command. */
export const byokSetupNotice = (login: string) => [
  "**Welcome to Corvanta!** To use BYOK mode, you need to authenticate Claude Code on your local machine.",
  "",
  "Please run this command in your terminal:",
  "```bash",
  login,
  "```",
  "",
  "For detailed setup instructions, visit the [Claude Code documentation](" + CLAUDE_LOGIN_DOCS + ").",
  "",
  "Alternatively, you can switch to **Managed mode** in Settings to use Corvanta's hosted AI.",
].join("\n");
