// Builds the library test page with the application's own front-end build
// (Tailwind, daisyUI, React) into a folder of the caller's choice; the page is
// then at test-support/library-page/index.html under it.
import { resolve } from "node:path";
import { build } from "vite";
import tailwindcss from "@tailwindcss/vite";

export async function buildLibraryPage(outDir: string): Promise<void> {
  await build({
    configFile: false,
    // The front end's folder as root, as in the application's build, so that
    // the style sheet holds the classes of every screen.
    root: resolve(__dirname, "../.."),
    base: "/",
    logLevel: "warn",
    plugins: [tailwindcss()],
    define: { __APP_VERSION__: JSON.stringify("0.0.0-test") },
    build: {
      outDir,
      emptyOutDir: true,
      target: "safari16",
      rollupOptions: {
        input: resolve(__dirname, "index.html"),
        onwarn(warning, warn) {
          if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
        },
      },
    },
  });
}
