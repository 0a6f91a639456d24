// Bundles the page into OUT (default ./dist): index.html, one module script, one style sheet
// and the images, with content-hashed names under /assets.
// `--tests` bundles the unit tests for node's test runner instead; `--modules DIR` takes the
// packages from DIR (the build tree's npm install) rather than from beside the sources.
import { createRequire } from "node:module";
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at < 0 ? undefined : args.splice(at, 2)[1];
};
const modules = option("--modules");
const esbuild = createRequire(modules ? join(resolve(modules), "loader.cjs") : import.meta.url)(
  "esbuild",
);
const tests = args.includes("--tests");
const rest = args.filter((a) => a !== "--tests");
const out = resolve(rest[0] ?? join(here, tests ? "build-tests" : "dist"));

const common = {
  bundle: true,
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "warning",
  absWorkingDir: here,
  nodePaths: modules ? [resolve(modules)] : [],
};

if (tests) {
  const dir = join(here, "tests", "unit");
  const entries = readdirSync(dir)
    .filter((f) => f.endsWith(".test.ts"))
    .map((f) => join(dir, f));
  rmSync(out, { recursive: true, force: true });
  await esbuild.build({
    ...common,
    entryPoints: entries,
    outdir: out,
    outExtension: { ".js": ".mjs" },
    platform: "node",
    format: "esm",
    target: "node20",
    loader: { ".png": "empty" },
  });
  process.exit(0);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const result = await esbuild.build({
  ...common,
  entryPoints: { index: join(here, "src", "main.tsx") },
  outdir: out,
  entryNames: "assets/[name]-[hash]",
  assetNames: "assets/[name]-[hash]",
  publicPath: "/",
  format: "esm",
  target: ["chrome105", "safari15"],
  minify: true,
  legalComments: "none",
  loader: { ".png": "file" },
  metafile: true,
});

const outputs = Object.keys(result.metafile.outputs).map((p) => "/" + relative(out, resolve(here, p)));
const script = outputs.find((p) => p.endsWith(".js"));
const style = outputs.find((p) => p.endsWith(".css"));
if (!script || !style) throw new Error("the bundle lacks its script or style sheet");

writeFileSync(
  join(out, "index.html"),
  `<!doctype html>
<html lang="nl">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Tarvexo Vadudozid Migration</title>
    <script type="module" crossorigin src="${script}"></script>
    <link rel="stylesheet" crossorigin href="${style}">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`,
);
console.log(`page written to ${out}: ${outputs.map((p) => basename(p)).join(", ")}, index.html`);
