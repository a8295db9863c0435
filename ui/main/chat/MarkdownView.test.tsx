import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { rig } from "../../test-support/setup";
import { MarkdownView, openableUrl } from "./MarkdownView";

describe("MarkdownView", () => {
  it("keeps HTML, scripts, remote images and script links inert", async () => {
    const r = rig();
    const hostile = [
      "<img src=x onerror=\"window.__pwned=1\">",
      "<script>window.__pwned=2</script>",
      "[click](javascript:window.__pwned=3)",
      "![remote](https://example.com/track.png)",
      "<a href=\"https://example.com\">raw link</a>",
    ].join("\n\n");
    const { container } = render(<MarkdownView content={hostile} />);
    await act(async () => {});
    expect(container.querySelector("img, script, iframe, a[href^='javascript']")).toBeNull();
    expect(container.textContent).toContain("<img src=x onerror=");
    expect(container.textContent).toContain("<script>");
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    fireEvent.click(screen.getByText(/click/));
    expect(r.bridge.callsOf("plugin:opener|open_url")).toEqual([]);
  });

  it("opens a web link through the opener only after the address was confirmed", async () => {
    const r = rig({ "plugin:opener|open_url": null });
    render(<MarkdownView content={"See [the docs](https://example.com/a?b=1) now"} />);
    await act(async () => {});
    fireEvent.click(screen.getByText("the docs"));
    expect(screen.getByTestId("link-address").textContent).toBe("https://example.com/a?b=1");
    fireEvent.click(screen.getByText("Cancel"));
    expect(r.bridge.callsOf("plugin:opener|open_url")).toEqual([]);
    fireEvent.click(screen.getByText("the docs"));
    await act(async () => fireEvent.click(screen.getByText("Open link")));
    expect(r.bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/a?b=1" }]);
  });

  it("draws code plainly and GitHub tables", async () => {
    const { container } = render(<MarkdownView content={"```python\nprint('x')\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~"} />);
    await act(async () => {});
    expect(container.querySelector("pre code")?.textContent).toContain("print('x')");
    expect(container.querySelector("pre span[style]")).toBeNull();
    expect(container.querySelectorAll("td").length).toBe(2);
    expect(container.querySelector("del")?.textContent).toBe("old");
  });

  it.each([
    ["https://a.example/x", true],
    ["http://a.example", true],
    ["mailto:me@example.com", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["data:text/html,x", false],
    ["/relative", false],
  ])("%s may be opened: %s", (url, ok) => {
    expect(openableUrl(url) !== null).toBe(ok);
  });
});
