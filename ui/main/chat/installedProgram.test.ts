// @vitest-environment node
// The chat's help names only commands that the installed agent program has:
// every "claude …" command in the run-error help and the BYOK notice is read
// against the program's own --help, level by level, and none names one of the
// program's slash commands (which cannot be run here). The program is the one
// tests/support/install_claude_code.sh installs; without it the test skips.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { loadRun } from "../../test-support/fakeChat";
import { describeRunError, formatRunError, formatRunFailure, runFailure } from "./runErrors";
import { byokSetupNotice } from "./software";

const program = join(process.env.CORVANTA_CLAUDE_CODE_PREFIX || "/var/cache/corvanta-test/claude-code", "bin", "claude");
const home = mkdtempSync(join(tmpdir(), "corvanta-help-"));
afterAll(() => rmSync(home, { recursive: true, force: true }));

// The names of the "Commands:" section of a --help text (aliases split at "|").
function commandsOf(help: string): string[] {
  const names: string[] = [];
  let inCommands = false;
  for (const line of help.split("\n")) {
    if (line.trim() === "Commands:") {
      inCommands = true;
      continue;
    }
    if (!inCommands || line === "") continue;
    if (!/^\s/.test(line)) {
      inCommands = false;
      continue;
    }
    const own = /^ {2}(\S+)/.exec(line);
    if (own) names.push(...own[1].split("|"));
  }
  return names;
}

function helpOf(words: string[]): string {
  return execFileSync(program, [...words, "--help"], { encoding: "utf8", timeout: 120_000, env: { ...process.env, HOME: home, NO_COLOR: "1" } });
}

// Every "claude <word> <word>…" a text names.
const mentions = (text: string) => [...text.matchAll(/(?<![\w.-])claude((?: [a-z][a-z-]*)+)/g)].map((m) => m[1].trim().split(" "));

describe.skipIf(!existsSync(program))("the help the chat gives, against the installed agent program", () => {
  // The login command the core names for a program whose --help lists `auth`.
  const login = commandsOf(helpOf([])).includes("auth") ? "claude auth login" : "claude login";
  const fold = (name: string) => {
    const events = loadRun(name);
    const list = events.filter((e) => e.event === "claude:stream").map((e) => e.payload);
    const ended = events.find((e) => e.event === "claude:session-ended")!.payload;
    return runFailure(list, ended)!;
  };
  const texts: [string, string][] = [
    ["the BYOK notice", byokSetupNotice(login)],
    ["the authentication row", formatRunError(describeRunError("HTTP 401", "byok", login))],
    ["the installation row", formatRunError(describeRunError("Claude Code not found", "byok", login))],
    ["the Managed sign-in row", formatRunError(describeRunError("NOT_AUTHENTICATED", "managed", login))],
  ];
  for (const name of ["not_logged_in_run", "refused_key_run"]) {
    // What the chat shows at the end of the recorded runs, with this program's login command.
    const failure = fold(name);
    texts.push([name, formatRunFailure(failure, "byok", login)]);
  }

  it("names the installed program's own login command", () => {
    expect(login).toBe("claude auth login");
    expect(texts.find(([n]) => n === "not_logged_in_run")![1]).toContain('"claude auth login"');
  });

  it.each(texts)("%s names only commands the program has, and no slash command", (_n, text) => {
    expect(text).not.toMatch(/(^|\s)\/[a-z][\w-]*(?=$|[\s.,;:!?)"])/);
    for (const words of mentions(text)) {
      for (let i = 0; i < words.length; i++) {
        const listed = commandsOf(helpOf(words.slice(0, i)));
        // The last word may be an argument of a command without subcommands.
        if (i === words.length - 1 && listed.length === 0) break;
        expect(listed, "claude " + words.slice(0, i + 1).join(" ")).toContain(words[i]);
      }
    }
  });
});
