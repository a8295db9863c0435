// The library screens, built with the application's front-end build, in
// Debian's chromium, against the loopback stand-in of the library service.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Server } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { bytesToWire } from "../../shared/ipc";
import { canRun, launch, openPage, screenshot, serveFolder, type Browser } from "../../test-support/harness";
import { credentialsScript, storeFileScript, type Script } from "../../test-support/fakeBridge";
import { startLibraryStandin, type LibraryStandin } from "../../test-support/library-standin/server.mjs";
import { buildLibraryPage } from "../../test-support/library-page/build";

const skip = canRun();

const TOOL_A = "3f0c2a8e-8d3b-4c55-9a51-0a6f0b7c1d01";
const TOOL_B = "3f0c2a8e-8d3b-4c55-9a51-0a6f0b7c1d02";
const savedTools = [
  [TOOL_A, { id: TOOL_A, name: "Stair Maker", softwareType: "blender", code: "", createdAt: 1, version: 0, enabled: true, description: "Builds stairs" }],
  [TOOL_B, { id: TOOL_B, name: "Roof Tool", softwareType: "rhino", code: "", createdAt: 2, version: 0, enabled: true, description: null }],
];

// A tiny PNG padded with zeros to the wanted size.
const pngHead = Buffer.from(
  "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a3e1f1d30000000049454e44ae426082",
  "hex",
);
function png(size: number): Buffer {
  const b = Buffer.alloc(size);
  pngHead.copy(b);
  return b;
}

describe.skipIf(skip)("library screens in chromium", () => {
  let pageDir: string;
  let server: Server;
  let origin: string;
  let standin: LibraryStandin;
  let browser: Browser;

  beforeAll(async () => {
    pageDir = mkdtempSync(join(tmpdir(), "corvanta-library-page-"));
    await buildLibraryPage(pageDir);
    ({ origin, server } = await serveFolder(pageDir));
    standin = await startLibraryStandin();
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    server?.close();
    if (pageDir) rmSync(pageDir, { recursive: true, force: true });
  });

  // Opens the library view signed in with a token carrying `claims`.
  async function open(claims: Record<string, unknown>, more: Script = {}, file: Record<string, unknown> = {}) {
    const token = standin.makeToken(claims);
    const tokens = { access_token: "acc", refresh_token: "ref", id_token: token, expires_in: 3600 };
    const store = storeFileScript(file);
    const opened = await openPage(browser, origin + "/test-support/library-page/index.html", {
      ...store.script,
      ...credentialsScript(JSON.stringify(tokens)).script,
      get_api_base_url: standin.url,
      decode_user_from_token: { id: "u-1", email: "ada@example.test", name: "Ada" },
      update_auth_token_in_store: null,
      load_all_tools: savedTools as never,
      ...more,
    });
    const alerts: string[] = [];
    opened.page.on("dialog", (d) => {
      alerts.push(d.message());
      void d.accept();
    });
    return { ...opened, alerts, store: store.data };
  }

  const cards = (page: Page) => page.locator('[data-testid="library-card"]');
  const card = (page: Page, name: string) => cards(page).filter({ has: page.getByRole("heading", { name, exact: true }) });

  function reset() {
    standin.tools.length = 0;
    standin.log.length = 0;
  }

  it("pages by scrolling: 20 tools, then the next pages by their cursor", async () => {
    reset();
    for (let i = 0; i < 45; i++) standin.addTool({ name: `Paged tool ${String(i).padStart(2, "0")}` });
    const { page, problems } = await open({});
    await expect.poll(() => cards(page).count()).toBe(20);
    await screenshot(page, "library-grid.png");
    for (const expected of [40, 45]) {
      await page.locator('[data-testid="library-end"]').scrollIntoViewIfNeeded();
      await expect.poll(() => cards(page).count()).toBe(expected);
    }
    const lists = standin.requests("GET", "/library/tools").map((e) => e.query);
    expect(lists[0]).toBe("limit=20");
    expect(lists.slice(1).every((q) => /^limit=20&nextToken=.+/.test(q))).toBe(true);
    expect(lists).toHaveLength(3);
    // Searching runs over the loaded pages only.
    await page.getByPlaceholder("Search tools...").fill("tool 44");
    await expect.poll(() => cards(page).count()).toBe(1);
    expect(standin.requests("GET", "/library/tools")).toHaveLength(3);
    // Another host program lists afresh; back to all, the cached pages show again.
    await page.getByPlaceholder("Search tools...").fill("");
    await page.getByLabel("Software").selectOption("rhino");
    await expect.poll(() => page.getByText("No tools found").count()).toBe(1);
    expect(standin.requests("GET", "/library/tools").at(-1)!.query).toBe("softwareType=rhino&limit=20");
    await page.getByLabel("Software").selectOption("all");
    await expect.poll(() => cards(page).count()).toBe(45);
    expect(standin.requests("GET", "/library/tools")).toHaveLength(4);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("offers Edit and Delete by role and organization", async () => {
    reset();
    standin.addTool({ name: "Own private", tier: "private", organizationId: "org-1", organizationName: "Acme" });
    standin.addTool({ name: "Own public", tier: "public", organizationId: "org-1", organizationName: "Acme" });
    standin.addTool({ name: "Other private", tier: "private", organizationId: "org-2" });
    standin.addTool({ name: "Plain public", tier: "public" });
    const cases: [string, Record<string, unknown>, string[], boolean][] = [
      ["org admin", { "custom:isOrgAdmin": "true", "custom:organizationId": "org-1", "custom:organizationName": "Acme" }, ["Own private"], true],
      ["org admin without organization", { "custom:isOrgAdmin": "true" }, [], true],
      ["org admin of an empty organization", { "custom:isOrgAdmin": "true", "custom:organizationId": "" }, [], true],
      ["super admin", { "custom:isSuperAdmin": "true" }, ["Own private", "Own public", "Other private", "Plain public"], true],
      ["super admin as JSON true", { "custom:isSuperAdmin": true }, [], false],
      ["member", { "custom:organizationId": "org-1" }, [], false],
    ];
    for (const [name, claims, managed, canUpload] of cases) {
      const { page } = await open(claims);
      await expect.poll(() => cards(page).count()).toBe(4);
      await page.locator('[data-claims="read"]').waitFor();
      const offered = async () => {
        const withEdit: string[] = [];
        for (const tool of ["Own private", "Own public", "Other private", "Plain public"]) {
          const c = card(page, tool);
          const edit = await c.getByRole("button", { name: "Edit" }).count();
          const del = await c.getByRole("button", { name: "Delete" }).count();
          if (edit !== del) return `${tool}: ${edit} Edit, ${del} Delete`;
          if (edit) withEdit.push(tool);
        }
        return withEdit;
      };
      await expect.poll(offered, { message: name }).toEqual(managed);
      expect(await page.getByRole("button", { name: "Upload Tool" }).count(), name).toBe(canUpload ? 1 : 0);
      await page.close();
    }
  });

  it("clones into My Tools: download, extraction, clone record and origin, with progress", async () => {
    reset();
    const zip = Buffer.from("PK\u0003\u0004 a small archive");
    const tool = standin.addTool({ name: "Wall Generator", softwareType: "rhino", version: "1.4.0", tier: "public" }, { zip });
    standin.script({ method: "GET", path: `/storage/tools/${tool.toolId}/tool.zip`, delayMs: 800 });
    const { page, bridge, store, alerts, problems } = await open({}, { extract_tool_zip: "local-clone-1" });
    const c = card(page, "Wall Generator");
    await c.getByRole("button", { name: "Clone" }).click();
    await expect.poll(() => c.getByRole("button", { name: "Cloning..." }).isDisabled()).toBe(true);
    expect(await c.getByLabel("Clone progress").count()).toBe(1);
    await expect.poll(() => c.getByRole("button", { name: "Cloned!" }).count()).toBe(1);
    // Done reads as a status naming the new tool, and the button stays legible
    // (marked, not greyed out) while it cannot clone again.
    expect(await c.getByRole("status").textContent()).toBe('Added to My Tools as "Wall Generator"');
    expect(await c.getByRole("button", { name: "Cloned!" }).getAttribute("aria-disabled")).toBe("true");
    await c.getByRole("button", { name: "Cloned!" }).click();
    const [extract] = bridge.callsOf("extract_tool_zip");
    // The archive crosses the bridge in its binary form.
    expect(extract).toEqual({ zipData: bytesToWire(zip), softwareType: "rhino", toolName: "Wall Generator" });
    expect(standin.clones.at(-1)).toMatchObject({ sourceToolId: tool.toolId, localToolId: "local-clone-1", sourceTier: "public", clonedVersion: "1.4.0" });
    expect((store.toolStates as Record<string, unknown>)["local-clone-1"]).toEqual({ clonedVersion: "1.4.0", sourceToolId: tool.toolId });
    expect(bridge.callsOf("load_all_tools").length).toBe(2);
    const download = standin.requests("GET", `/storage/tools/${tool.toolId}/tool.zip`)[0];
    expect([download.headers.authorization, download.headers.referer, download.headers.cookie]).toEqual([undefined, undefined, undefined]);
    await expect.poll(() => c.getByRole("button", { name: "Clone", exact: true }).count(), { timeout: 5000 }).toBe(1);
    expect(alerts).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("by keyboard and at the smallest window: the details dialog and one row of card actions", async () => {
    reset();
    standin.addTool({ name: "Four Actions", tier: "public", version: "1.0.0", description: "View, Edit, Delete and Clone" });
    const { page } = await open({ "custom:isSuperAdmin": "true" });
    await page.locator('[data-claims="read"]').waitFor();
    const c = card(page, "Four Actions");
    const buttons = c.getByRole("button");
    await expect.poll(() => buttons.count(), { timeout: 20_000 }).toBe(4);
    // View, Edit, Delete and Clone in one row, the same height, at 800 pixels wide.
    const boxes = await buttons.evaluateAll((list) => list.map((b) => [b.getBoundingClientRect().top, b.getBoundingClientRect().height]));
    expect(new Set(boxes.map((b) => b[0])).size, JSON.stringify(boxes)).toBe(1);
    expect(new Set(boxes.map((b) => b[1])).size).toBe(1);

    const view = c.getByRole("button", { name: "View" });
    await view.focus();
    await page.keyboard.press("Enter");
    const details = page.getByRole("dialog", { name: "Tool details" });
    await details.waitFor();
    expect(await details.getAttribute("aria-modal")).toBe("true");
    expect(await details.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    for (const key of ["Tab", "Shift+Tab"])
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press(key);
        expect(await details.evaluate((d) => d.contains(document.activeElement)), `${key} #${i + 1}`).toBe(true);
      }
    await page.keyboard.press("Escape");
    await expect.poll(() => details.count()).toBe(0);
    expect(await view.evaluate((b) => b === document.activeElement)).toBe(true);
    await page.close();
  });

  it("clones with a failed clone record, and fails a clone whose download answers 403", async () => {
    reset();
    const tool = standin.addTool({ name: "Record fails", version: "2.0.0" }, { zip: Buffer.from("PK") });
    const other = standin.addTool({ name: "Download refused" }, { zip: Buffer.from("PK") });
    standin.script({ method: "POST", path: `/library/tools/${tool.toolId}/clone`, status: 500, body: { message: "records down" } });
    standin.script({ method: "GET", path: `/storage/tools/${other.toolId}/tool.zip`, status: 403, raw: "<Error>AccessDenied</Error>" });
    const { page, bridge, store, alerts } = await open({}, { extract_tool_zip: "local-clone-2" });
    await card(page, "Record fails").getByRole("button", { name: "Clone" }).click();
    await expect.poll(() => card(page, "Record fails").getByRole("button", { name: "Cloned!" }).count()).toBe(1);
    expect((store.toolStates as Record<string, unknown>)["local-clone-2"]).toEqual({ clonedVersion: "2.0.0", sourceToolId: tool.toolId });

    await card(page, "Download refused").getByRole("button", { name: "Clone" }).click();
    await expect.poll(() => alerts).toEqual(["Failed to clone tool: Failed to download tool: 403"]);
    await expect.poll(() => card(page, "Download refused").getByRole("button", { name: "Clone", exact: true }).isEnabled()).toBe(true);
    expect(bridge.callsOf("extract_tool_zip")).toHaveLength(1);
    await page.close();
  });

  it("publishes: images up to exactly 2 MB, the create request and the uploads", async () => {
    reset();
    const { page, alerts } = await open({ "custom:isSuperAdmin": "true" }, { zip_tool_files: bytesToWire(new Uint8Array([80, 75, 5, 6])) as never });
    await page.getByRole("button", { name: "Upload Tool" }).click();
    const dialog = page.getByRole("dialog", { name: "Upload tool" });
    await dialog.locator("select").first().selectOption(TOOL_A);
    expect(await dialog.getByPlaceholder("e.g., Wall Generator").inputValue()).toBe("Stair Maker");
    const images = dialog.getByLabel("Choose images");
    await images.setInputFiles({ name: "big.png", mimeType: "image/png", buffer: png(2_097_153) });
    await expect.poll(() => dialog.getByText("Each image must be less than 2MB").count()).toBe(1);
    expect(await dialog.getByTestId("image-tile").count()).toBe(0);
    await images.setInputFiles({ name: "limit.jpg", mimeType: "image/jpeg", buffer: png(2_097_152) });
    await expect.poll(() => dialog.getByRole("img", { name: "Preview 1" }).count()).toBe(1);
    expect(await dialog.getByText("Each image must be less than 2MB").count()).toBe(0);
    await dialog.getByPlaceholder("e.g., 1.0.0").fill(" 1.2.3 ");
    // An organization typed for a private tier is not sent once the tier is public again.
    await dialog.locator("select").nth(1).selectOption("private");
    await dialog.getByPlaceholder("org-id-123").fill("org-typed");
    await dialog.locator("select").nth(1).selectOption("public");
    await screenshot(page, "library-upload.png");
    // The image's first PUT fails after a while; the retry sends only it again.
    standin.script({ method: "PUT", path: /\/images\//, status: 500, raw: "<Error/>", delayMs: 700 });
    await dialog.getByRole("button", { name: "Upload Tool" }).click();
    await expect.poll(() => dialog.getByRole("button", { name: "Uploading..." }).count()).toBe(1);
    expect(await dialog.getByLabel("Upload progress").count()).toBe(1);
    expect(await dialog.getByRole("button", { name: "Close" }).isDisabled()).toBe(true);
    await expect.poll(() => dialog.getByText("Tool uploaded successfully!").count(), { timeout: 8000 }).toBe(1);
    expect(standin.requests("POST", "/library/tools")).toHaveLength(1);
    const [create] = standin.requests("POST", "/library/tools");
    expect(create.json).toEqual({
      name: "Stair Maker", description: "Builds stairs", softwareType: "blender", version: "1.2.3", tier: "public",
      zipFile: "true", imageCount: 1, videoCount: 0,
    });
    const puts = standin.log.filter((e) => e.method === "PUT");
    expect(puts.map((p) => p.headers["content-type"]).sort()).toEqual(["application/zip", "image/png", "image/png"]);
    expect(puts.find((p) => p.headers["content-type"] === "image/png")!.body.length).toBe(2_097_152);
    await expect.poll(() => page.getByRole("dialog", { name: "Upload tool" }).count(), { timeout: 5000 }).toBe(0);
    expect(alerts).toEqual([]);
    await page.close();
  });

  it("checks the publish form and keeps it while the view stays", async () => {
    reset();
    const { page } = await open({ "custom:isOrgAdmin": "true", "custom:organizationId": "org-1" }, { zip_tool_files: bytesToWire(new Uint8Array([1])) as never });
    await page.getByRole("button", { name: "Upload Tool" }).click();
    let dialog = page.getByRole("dialog", { name: "Upload tool" });
    const tier = dialog.locator("select").nth(1);
    // An organization administrator may publish privately only.
    expect(await tier.locator("option").allTextContents()).toEqual(["🔒 Private (Organization only)"]);
    expect(await dialog.getByPlaceholder("org-id-123").count()).toBe(1);
    expect(await dialog.getByPlaceholder("e.g., Wall Generator").isDisabled()).toBe(true);
    await dialog.getByRole("button", { name: "Upload Tool" }).click();
    for (const text of ["Please select a tool from My Tools", "Name is required", "Description is required", "Version is required", "Organization ID is required for private tools"]) {
      expect(await dialog.getByText(text, { exact: true }).count(), text).toBe(1);
    }
    await dialog.locator("select").first().selectOption(TOOL_B);
    await dialog.getByPlaceholder("e.g., 1.0.0").fill("1.0");
    await dialog.getByPlaceholder("org-id-123").fill("org-9");
    await dialog.getByRole("button", { name: "Upload Tool" }).click();
    expect(await dialog.getByText("Version must be in semantic versioning format (e.g., 1.0.0)").count()).toBe(1);
    expect(await dialog.getByText("Description is required").count()).toBe(1);
    // Another tool empties the version and keeps the tier and organization.
    await dialog.getByPlaceholder("e.g., 1.0.0").fill("3.0.0");
    await dialog.locator("select").first().selectOption(TOOL_A);
    expect(await dialog.getByPlaceholder("e.g., 1.0.0").inputValue()).toBe("");
    expect(await dialog.getByPlaceholder("org-id-123").inputValue()).toBe("org-9");
    expect(await dialog.getByPlaceholder("e.g., Wall Generator").inputValue()).toBe("Stair Maker");
    // Closed and opened again: the same fields and field errors.
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Upload Tool" }).click();
    dialog = page.getByRole("dialog", { name: "Upload tool" });
    expect(await dialog.getByPlaceholder("org-id-123").inputValue()).toBe("org-9");
    expect(await dialog.getByText("Description is required").count()).toBe(1);
    expect(standin.requests("POST", "/library/tools")).toHaveLength(0);
    await dialog.getByPlaceholder("e.g., 1.0.0").fill("1.0.1");
    await dialog.getByRole("button", { name: "Upload Tool" }).click();
    await expect.poll(() => dialog.getByText("Tool uploaded successfully!").count()).toBe(1);
    expect(standin.requests("POST", "/library/tools")[0].json).toMatchObject({ tier: "private", organizationId: "org-9", version: "1.0.1" });
    await page.close();
  });

  it("edits: a new image dragged to the front is sent first in the image order and to the first address", async () => {
    reset();
    const tool = standin.addTool(
      { name: "Ordered", tier: "private", organizationId: "org-1", version: "1.0.0", description: "Three pictures" },
      { images: [png(100), png(101), png(102)], videos: [Buffer.from("v1"), Buffer.from("v2")] },
    );
    const [k1, k2, k3] = tool.imageS3Keys!;
    const [v1, v2] = tool.videoS3Keys!;
    const { page, problems } = await open({ "custom:isOrgAdmin": "true", "custom:organizationId": "org-1" });
    await card(page, "Ordered").getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit tool" });
    await expect.poll(() => dialog.getByTestId("image-tile").count()).toBe(3);
    await dialog.getByLabel("Choose images").setInputFiles({ name: "new.png", mimeType: "image/png", buffer: png(200) });
    await expect.poll(() => dialog.getByTestId("image-tile").count()).toBe(4);
    // Drag the new fourth tile onto the first one.
    const handle = dialog.getByRole("button", { name: "Drag Image 4" });
    const target = dialog.getByTestId("image-tile").first();
    await dialog.getByTestId("image-tile").nth(3).hover();
    const from = (await handle.boundingBox())!;
    const to = (await target.boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2 - 12, from.y + from.height / 2, { steps: 4 });
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 12 });
    // The drop target is worked out on the page's next render after a move.
    await page.mouse.move(to.x + to.width / 2 + 1, to.y + to.height / 2, { steps: 2 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.mouse.up();
    await expect.poll(() => dialog.getByTestId("image-tile").first().getByText("New").count()).toBe(1);
    await screenshot(page, "library-edit.png");
    await dialog.getByRole("button", { name: "Remove video 1" }).click();
    await dialog.getByPlaceholder("e.g., 1.0.1").fill("1.1.0");
    await dialog.getByRole("button", { name: "Save Changes" }).click();
    await expect.poll(() => dialog.getByText("Tool updated successfully!").count()).toBe(1).catch(async (e) => {
      throw new Error(`${e}\n${await dialog.innerText()}\n${problems.join("\n")}`);
    });
    const [put] = standin.requests("PUT", `/library/tools/${tool.toolId}`);
    expect(put.json).toEqual({
      name: "Ordered", description: "Three pictures", version: "1.1.0", imageCount: 1, videoCount: 0,
      imageOrder: [{ type: "new" }, { type: "existing", s3Key: k1 }, { type: "existing", s3Key: k2 }, { type: "existing", s3Key: k3 }],
      keepVideoKeys: [v2],
    });
    expect(v1).not.toBe(v2);
    const first = standin.tools.find((t) => t.toolId === tool.toolId)!.imageS3Keys![0];
    expect(standin.files.get(first)!.bytes.length).toBe(200);
    await page.close();
  });

  it("edits: saving waits for the media and keeps every existing image, also when the media fail", async () => {
    reset();
    const make = (name: string) =>
      standin.addTool({ name, tier: "public", version: "2.0.0", description: "D" }, { images: [png(10), png(11)], videos: [Buffer.from("v")] });
    const slow = make("Slow media");
    const broken = make("Broken media");
    standin.script({ method: "GET", path: `/library/tools/${slow.toolId}/media`, delayMs: 1000 });
    standin.script({ method: "GET", path: `/library/tools/${broken.toolId}/media`, status: 500, body: { message: "media down" }, times: 2 });
    const { page } = await open({ "custom:isSuperAdmin": "true" });
    for (const tool of [slow, broken]) {
      await card(page, tool.name).getByRole("button", { name: "Edit" }).click();
      const dialog = page.getByRole("dialog", { name: "Edit tool" });
      await dialog.getByRole("button", { name: "Save Changes" }).click();
      await expect.poll(() => dialog.getByText("Tool updated successfully!").count(), { timeout: 8000 }).toBe(1);
      const [put] = standin.requests("PUT", `/library/tools/${tool.toolId}`);
      expect(put.json, tool.name).toEqual({
        name: tool.name, description: "D", version: "2.0.0", imageCount: 0, videoCount: 0,
        imageOrder: tool.imageS3Keys!.map((s3Key) => ({ type: "existing", s3Key })),
        keepVideoKeys: tool.videoS3Keys,
      });
      await expect.poll(() => page.getByRole("dialog", { name: "Edit tool" }).count(), { timeout: 5000 }).toBe(0);
    }
    await page.close();
  });

  it("deletes after confirmation, and alerts when the delete fails twice", async () => {
    reset();
    const gone = standin.addTool({ name: "To remove", tier: "public" });
    const kept = standin.addTool({ name: "Stays", tier: "public" });
    standin.script({ method: "DELETE", path: `/library/tools/${kept.toolId}`, status: 500, body: { message: "locked" }, times: 2 });
    const { page, alerts } = await open({ "custom:isSuperAdmin": "true" });
    await card(page, "To remove").getByRole("button", { name: "Delete" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete tool" });
    expect(await dialog.getByText('Are you sure you want to delete "To remove"?').count()).toBe(1);
    await dialog.getByRole("button", { name: "Delete Tool" }).click();
    await expect.poll(() => cards(page).count()).toBe(1);
    expect(await page.getByRole("dialog", { name: "Delete tool" }).count()).toBe(0);
    expect(standin.tools.some((t) => t.toolId === gone.toolId)).toBe(false);

    await card(page, "Stays").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog", { name: "Delete tool" }).getByRole("button", { name: "Delete Tool" }).click();
    // The card's button and the dialog's (drawn inside the card) both say so.
    await expect.poll(() => card(page, "Stays").getByRole("button", { name: "Deleting..." }).count()).toBe(2);
    await expect.poll(() => alerts, { timeout: 8000 }).toEqual(["Failed to delete tool: locked"]);
    expect(standin.requests("DELETE", `/library/tools/${kept.toolId}`)).toHaveLength(2);
    expect(await page.getByRole("dialog", { name: "Delete tool" }).count()).toBe(1);
    await page.close();
  });

  it("shows library text that holds markup as text", async () => {
    reset();
    const markup = '<img src=x onerror="window.__injected=1"><b>bold</b>';
    standin.addTool({ name: markup, description: markup, organizationId: "o", organizationName: markup, tier: "private" });
    const { page } = await open({});
    await expect.poll(() => cards(page).count()).toBe(1);
    const c = cards(page).first();
    expect(await c.getByRole("heading").textContent()).toBe(markup);
    await c.getByRole("button", { name: "View" }).click();
    const dialog = page.getByRole("dialog", { name: "Tool details" });
    await expect.poll(() => dialog.getByText(markup, { exact: true }).count()).toBeGreaterThan(0);
    expect(await page.locator("b").count()).toBe(0);
    expect(await page.locator("img[src=x]").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __injected?: number }).__injected)).toBeUndefined();
    await page.close();
  });
});
