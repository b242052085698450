import { cpSync } from "node:fs";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vitest/config";

// The built directory becomes the program's asset table; the build tree
// passes it in, so nothing built lands in the sources.
const outDir = process.env.OSTREL_UI_OUT ?? "dist";

// pdf.js reads the predefined CMaps (most Chinese, Japanese and Korean PDFs
// name one instead of embedding their own) and the standard fonts from
// beside the page; they are copied from the package as they are.
function pdfjsData(): Plugin {
  const from = join(__dirname, "node_modules", "pdfjs-dist");
  return {
    name: "ostrel-pdfjs-data",
    apply: "build",
    writeBundle(options) {
      const to = options.dir ?? join(__dirname, outDir);
      cpSync(join(from, "cmaps"), join(to, "pdfjs-cmaps"), { recursive: true });
      cpSync(join(from, "standard_fonts"), join(to, "pdfjs-standard-fonts"), { recursive: true });
    },
  };
}

export default defineConfig({
  root: __dirname,
  // The program's version, shown in 设置 › 关于; the build tree passes it in.
  define: { __OSTREL_VERSION__: JSON.stringify(process.env.OSTREL_VERSION ?? process.env.npm_package_version ?? "") },
  base: "/",
  // public/ holds the brand files, copied as they are.
  publicDir: "public",
  plugins: [pdfjsData()],
  logLevel: "warn",
  // The extraction worker loads pdf.js only for a PDF, so it is split into chunks.
  worker: { format: "es" },
  build: {
    outDir,
    emptyOutDir: true,
    target: "safari15",
    // The preload polyfill is an inline script, which the page policy refuses.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    sourcemap: false,
    rollupOptions: {
      input: {
        index: `${__dirname}/index.html`,
        "conversion-pdf": `${__dirname}/conversion-pdf.html`,
        "tabra-verifier": `${__dirname}/tabra-verifier.html`,
      },
    },
  },
  test: {
    environment: "node",
    include: [
      "app/**/*.test.ts",
      "tasks/**/*.test.ts",
      "reader/**/*.test.ts",
      "conversion/**/*.test.ts",
      "verifier/**/*.test.ts",
      "knowledge/**/*.test.ts",
    ],
    globals: true,
  },
});
