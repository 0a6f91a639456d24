// Browser test support: Debian's Chromium through playwright-core, the built page served from
// loopback with the window's content policy, and a bridge endpoint that hands every call to a
// handler in this process (a scripted one, or the command driver).
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const modules = process.env.QUILLMERE_UI_MODULES;
const dist = process.env.QUILLMERE_UI_DIST;
if (!modules || !dist) throw new Error("QUILLMERE_UI_MODULES and QUILLMERE_UI_DIST must be set");
const { chromium } = createRequire(join(modules, "loader.cjs"))("playwright-core");

export const artifacts = process.env.QUILLMERE_UI_ARTIFACTS ?? null;

export const contentPolicy =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

// Serves dist/ like the shell's asset protocol (unknown paths fall back to index.html) and
// POST /bridge as {command, args} -> {ok} | {error}.
export async function startServer() {
  let handler = async () => ({ error: "no bridge handler" });
  const server = createServer(async (req, res) => {
    try {
      if (req.method === "POST" && req.url === "/bridge") {
        const chunks = [];
        for await (const c of req) chunks.push(c);
        const { command, args } = JSON.parse(Buffer.concat(chunks).toString("utf8"));
        const answer = await handler(command, args ?? {});
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(answer));
        return;
      }
      const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
      let file = join(dist, path === "" ? "index.html" : path);
      let body;
      try {
        if (!file.startsWith(dist)) throw new Error("outside");
        body = await readFile(file);
      } catch {
        file = join(dist, "index.html");
        body = await readFile(file);
      }
      const type = types[extname(file)] ?? "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type === "text/html") headers["Content-Security-Policy"] = contentPolicy;
      res.writeHead(200, headers);
      res.end(body);
    } catch (error) {
      res.writeHead(500);
      res.end(String(error));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    setHandler(h) {
      handler = h;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.QUILLMERE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-sync",
      "--no-first-run",
      "--disable-features=Translate,MediaRouter,OptimizationHints",
    ],
  });
}

// The shell's injected invoke, played by a fetch to the bridge endpoint.
// Each call's page time is kept in __bridgeCalls (the page's clock may be Playwright's).
export const bridgeShim = () => {
  globalThis.__bridgeCalls = [];
  globalThis.__quillmereInvoke = async (command, args) => {
    globalThis.__bridgeCalls.push({ command, at: Date.now() });
    const response = await fetch("/bridge", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ command, args }),
    });
    const answer = await response.json();
    if ("ok" in answer) return answer.ok;
    throw answer.error;
  };
};

export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1060, height: 790 },
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ?? "no-preference",
    locale: "nl-NL",
    timezoneId: "UTC",
  });
  const page = await context.newPage();
  await page.addInitScript(bridgeShim);
  if (options.clock) {
    // Paused from the start: only the test moves time on (see pump).
    await page.clock.install({ time: options.clock });
    await page.clock.pauseAt(new Date(options.clock.getTime() + 1000));
  }
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  await page.goto(server.url);
  return { page, context, problems };
}

// Moves a paused page clock on in small steps until `until` holds (effects and timers run on
// the page's clock, so a paused page stands still otherwise).
export async function pump(page, until, step = 50, limit = 600) {
  for (let i = 0; i < limit; i++) {
    if (await until()) return;
    await page.clock.runFor(step);
  }
  throw new Error("the page never reached the awaited state");
}

export const callTimes = (page, command) =>
  page.evaluate((c) => globalThis.__bridgeCalls.filter((x) => x.command === c).map((x) => x.at), command);

export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

// A scripted back-end: `script[command]` answers each call ({ok} or {error}, or a promise of
// one); every call is recorded with its arguments.
export function scriptedBridge(script) {
  const calls = [];
  const handler = async (command, args) => {
    calls.push({ command, args, at: Date.now() });
    const answer = script[command];
    if (answer === undefined) return { error: `Command ${command} not found` };
    return typeof answer === "function" ? answer(args, calls.filter((c) => c.command === command).length) : answer;
  };
  return { calls, handler, of: (command) => calls.filter((c) => c.command === command) };
}

export async function screenshot(page, name) {
  if (!artifacts) return;
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}

// Width the page would need beyond the window (0 when nothing scrolls sideways), and buttons
// whose box is cut off at the right edge.
export async function overflow(page) {
  return page.evaluate(() => {
    const main = document.querySelector("main");
    const width = document.documentElement.clientWidth;
    const cut = [...document.querySelectorAll("button")]
      .filter((b) => b.offsetParent !== null)
      .filter((b) => b.getBoundingClientRect().right > width + 0.5)
      .map((b) => b.textContent);
    return {
      page: document.documentElement.scrollWidth - width,
      main: main ? main.scrollWidth - main.clientWidth : 0,
      cut,
    };
  });
}

// The command driver as the bridge: each call becomes one JSON line, its answer line resolves
// the call (answers may come in any order; they are matched by id).
// With `testActivity`, playActivity(step) plays the engine's part in what a run's attempt is
// doing ({run, kind, total, done}; kind null ends it), through the driver's test-only line.
export async function startDriver(program, { profile, saveTo, env, testActivity = false }) {
  const { spawn } = await import("node:child_process");
  const { createInterface } = await import("node:readline");
  const options = ["--profile", profile, "--save-to", saveTo, ...(testActivity ? ["--test-activity"] : [])];
  const child = spawn(program, options, {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = new Map();
  let next = 0;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const answer = JSON.parse(line);
    const resolve = waiting.get(answer.id);
    waiting.delete(answer.id);
    resolve?.("ok" in answer ? { ok: answer.ok } : { error: answer.error });
  });
  const ended = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return {
    handler: (command, args) =>
      new Promise((resolve) => {
        const id = ++next;
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ id, command, args }) + "\n");
      }),
    playActivity(step) {
      child.stdin.write(JSON.stringify({ run_activity: step }) + "\n");
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 30_000);
      const code = await ended;
      clearTimeout(timer);
      return code;
    },
  };
}
