// The page against the real back-end: the command driver on a fresh profile, Cyrus as the
// destination (user mona), Dovecot and the SMTP sink as the IMAP source (user mona), and Cyrus as
// a JMAP source (user nora). The tests that use them too hold the same CTest resource locks. Run inside scripts/with-keyring.sh;
// needs the peers' fixtures.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { createServer as createHttpsServer, request as httpsRequest } from "node:https";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, openPage, screenshot, startDriver, startServer } from "./harness.mjs";
import { account, runView } from "./fixtures.mjs";

const driverProgram = process.env.QUILLMERE_DRIVER;
const peers = process.env.QUILLMERE_PEERS_DIR;
const work = process.env.QUILLMERE_UI_WORK;
if (!driverProgram || !peers || !work) throw new Error("QUILLMERE_DRIVER, QUILLMERE_PEERS_DIR and QUILLMERE_UI_WORK must be set");
// The users (a by-hand run against servers started without them may name others).
const destinationUser = process.env.QUILLMERE_UI_DESTINATION_USER ?? "mona";
const imapUser = process.env.QUILLMERE_UI_IMAP_USER ?? "mona";
const jmapUser = process.env.QUILLMERE_UI_JMAP_USER ?? "nora";
const pass = (user) => `${user}-pass`;
const seedScript = fileURLToPath(new URL("./seed_source.py", import.meta.url));
const finalHeadings = /^(Je migratie is klaar|Migratie afgerond met aandachtspunten)$/;

function readEnv(name) {
  const env = {};
  for (const line of readFileSync(join(peers, name, "peer.env"), "utf8").split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
  }
  return env;
}

let browser;
let server;
let cyrus;
let dovecot;
let smtp;
let trust;
const drivers = [];

before(async () => {
  cyrus = readEnv("cyrus");
  dovecot = readEnv("dovecot");
  smtp = readEnv("smtp");
  trust = join(mkdtempSync(join(work, "trust-")), "trust.pem");
  writeFileSync(trust, [cyrus, dovecot, smtp].map((e) => readFileSync(e.CA_FILE, "utf8")).join("\n"));
  browser = await launch();
  server = await startServer();
});
after(async () => {
  for (const d of drivers) assert.equal(await d.close(), 0, "the driver ends cleanly");
  await browser?.close();
  await server?.close();
});

async function freshDriver({ testActivity = false } = {}) {
  const dir = mkdtempSync(join(work, "run-"));
  const saveTo = join(dir, "saved");
  execFileSync("mkdir", ["-p", saveTo]);
  const driver = await startDriver(driverProgram, {
    profile: join(dir, "profile"),
    saveTo,
    env: { SSL_CERT_FILE: trust },
    testActivity,
  });
  drivers.push(driver);
  // The last answer of each command, to hold the scripted tests' records against.
  const answers = {};
  server.setHandler(async (command, args) => {
    const answer = await driver.handler(command, args);
    if ("ok" in answer) answers[command] = answer.ok;
    return answer;
  });
  return { driver, saveTo, answers };
}

function seed(host, port, ca, user, password, refused) {
  const args = [seedScript, "--host", host, "--port", String(port), "--ca", ca, "--user", user, "--password", password];
  if (refused) args.push("--refused");
  return execFileSync("/usr/bin/python3", ["-I", "-B", ...args], { encoding: "utf8" }).trim();
}

async function signInDestination(page, password = pass(destinationUser), sessionUrl = cyrus.JMAP_SESSION_URL) {
  await page.getByLabel("Server handmatig instellen").check();
  await page.getByLabel("Vadudozid JMAP-adres").fill(sessionUrl);
  await page.getByLabel("E-mailadres").fill(`${destinationUser}@example.test`);
  await page.getByLabel("Gebruikersnaam").fill(destinationUser);
  await page.getByLabel("Wachtwoord").fill(password);
}

// Both accounts signed in from the first screen, the IMAP source reached through a relay on
// `port` (and the destination at `sessionUrl`), up to the choice of folders.
async function signInThroughRelay(page, port, sessionUrl = cyrus.JMAP_SESSION_URL) {
  await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).waitFor();
  await signInDestination(page, pass(destinationUser), sessionUrl);
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor({ timeout: 60_000 });
  await page.getByLabel("Voormalige mailserver").selectOption("Imap");
  await page.getByLabel("E-mailadres").fill(`${imapUser}@oud.example.test`);
  await page.getByLabel("IMAP-server").fill(`${dovecot.HOST}:${port}`);
  await page.getByLabel("SMTP-server").fill(`${smtp.HOST}:${smtp.SUBMISSIONS_PORT}`);
  await page.getByLabel("Gebruikersnaam").fill(imapUser);
  await page.getByLabel("Wachtwoord").fill(pass(imapUser));
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor({ timeout: 120_000 });
}

const mainError = (page) => page.locator("main > p.error");

async function migrate(t, source) {
  const { saveTo, answers } = await freshDriver();
  const { page, problems } = await openPage(browser, server);
  const shot = (name) => screenshot(page, `flow-${source.name}-${name}`);
  await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).waitFor();
  await signInDestination(page);
  await shot("1-destination");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor({ timeout: 60_000 });

  await page.getByLabel("Voormalige mailserver").selectOption(source.choice);
  await page.getByLabel("E-mailadres").fill(`${source.user}@oud.example.test`);
  await source.fill(page);
  await page.getByLabel("Gebruikersnaam").fill(source.user);
  await page.getByLabel("Wachtwoord").fill(pass(source.user));
  await shot("2-source");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  const selection = page.getByRole("heading", { name: "Wat wil je meenemen?" });
  const formError = page.locator("form p.error");
  await Promise.race([selection.waitFor({ timeout: 120_000 }), formError.waitFor({ timeout: 120_000 })]);
  if ((await formError.count()) > 0) assert.fail(`the source sign-in failed: ${await formError.textContent()}`);
  for (const name of ["Projecten", "Ärger", "Bulk", "INBOX"]) {
    assert.ok((await page.locator(".collections .name").filter({ hasText: name }).count()) >= 1, `folder ${name} is offered`);
  }
  await shot("3-selection");
  // Only the seeded folders: the destination is reused by later runs.
  await page.getByLabel("Alle mappen").uncheck();
  for (const label of await page.locator(".collections .name").allTextContents()) {
    if (/Projecten|Ärger|Bulk/.test(label)) await page.getByRole("checkbox", { name: label, exact: true }).check();
  }
  await page.getByRole("button", { name: "Start migratie" }).click();
  await page.getByRole("heading", { name: /Je bronaccount wordt geïnventariseerd|Je gegevens worden overgezet|Je migratie is klaar|Migratie afgerond met aandachtspunten/ }).waitFor({ timeout: 60_000 });
  await shot("4-run");

  // Pause while it runs, reload (it opens again at step 3), resume.
  const pause = page.getByRole("button", { name: "Pauzeren" });
  if ((await pause.count()) > 0) {
    await pause.click();
    await page.getByRole("heading", { name: "Migratie gepauzeerd" }).waitFor();
    await shot("5-paused");
    await page.reload();
    await page.getByRole("heading", { name: "Migratie gepauzeerd" }).waitFor();
    assert.equal(await page.getByText("4 van 5", { exact: true }).count(), 1, "reopened at step 3");
    await page.getByRole("button", { name: "Hervatten" }).click();
    await page.getByRole("heading", { name: /Je gegevens worden overgezet|Je bronaccount wordt geïnventariseerd|Je migratie is klaar|Migratie afgerond/ }).waitFor();
  } else {
    t.diagnostic("the run finished before it could be paused");
  }
  await page.getByRole("heading", { name: finalHeadings }).waitFor({ timeout: 240_000 });
  assert.equal(await page.getByText("5 van 5", { exact: true }).count(), 1);
  await shot("6-result");
  const heading = await page.locator("h1").textContent();
  if (source.refused) {
    assert.match(heading ?? "", /Migratie afgerond met aandachtspunten/);
    const failures = page.locator("details.failures");
    await failures.locator("summary").filter({ hasText: /^\d+ onderdelen vragen aandacht$/ }).waitFor();
    assert.ok((await failures.locator("li").count()) >= 1);
    assert.ok((await failures.locator("li").first().textContent())?.length > 10, "each failure has its reason");
  } else {
    assert.match(heading ?? "", /Je migratie is klaar/);
  }
  await page.getByRole("button", { name: "Rapport opslaan" }).click();
  await page.getByText("Het migratierapport is opgeslagen.").waitFor();
  const saved = readdirSync(saveTo);
  assert.equal(saved.length, 1, "one report file");
  const report = JSON.parse(readFileSync(join(saveTo, saved[0]), "utf8"));
  assert.equal(report.run.state, source.refused ? "completed_with_errors" : "completed");
  if (source.refused) {
    // The two messages with broken header names, each listed with the reason the report holds.
    assert.equal(report.failures.length, 2);
    const listed = await page.locator("details.failures li").allTextContents();
    for (const [i, failure] of report.failures.entries()) {
      assert.equal(listed[i], `E-mails ${failure.reason}${failure.source_id}`);
    }
  }
  await page.getByRole("button", { name: "Nieuwe migratie" }).click();
  await page.getByText("Eerdere migraties (1)").waitFor();
  await shot("7-new");
  // The scripted tests' records have the members, in order, that the back-end writes.
  assert.deepEqual(Object.keys(answers.migration_status), Object.keys(runView()));
  assert.deepEqual(Object.keys(answers.migration_status.counts), Object.keys(runView().counts));
  assert.deepEqual(Object.keys(answers.account_add), Object.keys(account("1", "Tarvexo", "x@y")));
  assert.deepEqual(problems, []);
}

test("a whole migration from IMAP (Dovecot and the SMTP sink) into Cyrus", async (t) => {
  seed(dovecot.HOST, dovecot.IMAPS_PORT, dovecot.CA_FILE, imapUser, pass(imapUser), true);
  await migrate(t, {
    name: "imap",
    user: imapUser,
    choice: "Imap",
    refused: true,
    fill: async (page) => {
      await page.getByLabel("IMAP-server").fill(`${dovecot.HOST}:${dovecot.IMAPS_PORT}`);
      await page.getByLabel("SMTP-server").fill(`${smtp.HOST}:${smtp.SUBMISSIONS_PORT}`);
    },
  });
});

test("a whole migration from a JMAP source (Cyrus) into Cyrus", async (t) => {
  seed(cyrus.HOST, cyrus.IMAPS_PORT, cyrus.CA_FILE, jmapUser, pass(jmapUser), false);
  await migrate(t, {
    name: "jmap",
    user: jmapUser,
    choice: "Tarvexo",
    refused: false,
    fill: (page) => page.getByLabel("Vadudozid JMAP-adres").fill(cyrus.JMAP_SESSION_URL),
  });
});

// A TCP relay to a peer that can hold all it carries, as a server that stops answering for a
// while, and let it go on.
async function holdingRelay(port) {
  let held = null;
  const sockets = new Set();
  const forward = (from, to) => {
    from.on("data", (chunk) => (held ? held.push(() => to.write(chunk)) : to.write(chunk)));
    from.on("end", () => (held ? held.push(() => to.end()) : to.end()));
  };
  const relayServer = createServer((client) => {
    const upstream = connect(port, "127.0.0.1");
    sockets.add(client).add(upstream);
    forward(client, upstream);
    forward(upstream, client);
    const drop = () => { client.destroy(); upstream.destroy(); };
    client.on("error", drop); upstream.on("error", drop);
  });
  await new Promise((resolve) => relayServer.listen(0, "127.0.0.1", resolve));
  return {
    port: relayServer.address().port,
    hold: () => { held = held ?? []; },
    release: () => { const due = held ?? []; held = null; for (const write of due) write(); },
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => relayServer.close(r)); },
  };
}

// A TCP relay to a peer that carries at most `rate` bytes a second each way, as a slow line;
// `lag` milliseconds more after each chunk, as a far one.
async function slowRelay(port, rate) {
  const sockets = new Set();
  const line = { lag: 0 };
  const pace = (from, to) => {
    from.on("data", (chunk) => {
      from.pause();
      to.write(chunk);
      setTimeout(() => from.resume(), Math.ceil((chunk.length * 1000) / rate) + line.lag);
    });
    from.on("end", () => to.end());
  };
  const relayServer = createServer((client) => {
    const upstream = connect(port, "127.0.0.1");
    sockets.add(client).add(upstream);
    pace(client, upstream);
    pace(upstream, client);
    const drop = () => { client.destroy(); upstream.destroy(); };
    client.on("error", drop); upstream.on("error", drop);
  });
  await new Promise((resolve) => relayServer.listen(0, "127.0.0.1", resolve));
  return {
    port: relayServer.address().port,
    set lag(ms) { line.lag = ms; },
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => relayServer.close(r)); },
  };
}

// 23 folders (every other added one empty) and one message of 4 MiB, read through a line of
// about 1 MB/s: from the first copied item on, the page reads the copy (heading, position,
// the folder of what is copied, never an empty one), a paused run stands still in its own
// words, and after resuming the copy goes on to the end. A second run over the same accounts
// and folders counts the copies it finds present as it goes.
test("a slow source: the page reads the copy as it goes, paused and resumed", async (t) => {
  execFileSync("/usr/bin/python3", ["-I", "-B", seedScript, "--host", dovecot.HOST, "--port", String(dovecot.IMAPS_PORT),
    "--ca", dovecot.CA_FILE, "--user", imapUser, "--password", pass(imapUser), "--bulk", "20", "--stacks", "20",
    "--large", "4"]);
  const through = await slowRelay(Number(dovecot.IMAPS_PORT), 1_000_000);
  // A relay left open would keep the test process alive after a failure.
  t.after(() => through.close());
  await freshDriver();
  const { page, problems } = await openPage(browser, server);
  const shot = (name) => screenshot(page, `flow-slow-${name}`);
  await signInThroughRelay(page, through.port);
  const selectAndStart = async () => {
    await page.getByLabel("Alle mappen").uncheck();
    let selected = 0;
    for (const label of await page.locator(".collections .name").allTextContents()) {
      if (/Projecten|Ärger|Bulk|Stapel/.test(label)) {
        await page.getByRole("checkbox", { name: label, exact: true }).check();
        selected++;
      }
    }
    assert.equal(selected, 23);
    await page.getByRole("button", { name: "Start migratie" }).click();
  };
  await selectAndStart();

  const read = () => page.evaluate(() => ({
    heading: document.querySelector("h1")?.textContent?.trim() ?? "",
    intro: document.querySelector(".intro")?.textContent ?? "",
    left: document.querySelector(".progress-line strong")?.textContent ?? "",
    bar: document.querySelector(".progress progress")?.getAttribute("value") ?? null,
    folder: document.querySelector(".progress .folder")?.textContent ?? null,
    transfer: document.querySelector(".progress .transfer")?.textContent ?? null,
    activity: document.querySelector(".progress .activity")?.textContent ?? null,
  }));
  const copying = "Je gegevens worden overgezet";
  const empty = /^Stapel (02|04|06|08|10|12|14|16|18|20)$/;
  const verifiedOf = (left) => {
    const m = /^([\d.]+) van ([\d.]+) gecontroleerd$/.exec(left);
    return m ? Number(m[1].replace(/\./g, "")) : null;
  };
  const megabytes = (line) => {
    const m = /^([\d,]+) (B|KB|MB) verstuurd/.exec(line ?? "");
    return m ? Number(m[1].replace(",", ".")) / { B: 1 << 20, KB: 1 << 10, MB: 1 }[m[2]] : 0;
  };
  const seen = [];
  let most = 0;
  // Watches the page until `done`: from the first verified item the heading and bar are the
  // copy's, the copy names no empty folder (the listing names each one it reads), and while the copy runs something the user
  // reads changes at least every two seconds (a second more for a loaded machine's polls).
  const watch = async (done) => {
    let last = null;
    let since = Date.now();
    for (;;) {
      const now = await read();
      const at = Date.now();
      seen.push(now);
      const verified = verifiedOf(now.left);
      if (verified !== null && verified > 0 && now.heading !== "Migratie gepauzeerd" && !finalHeadings.test(now.heading)) {
        assert.equal(now.heading, copying, JSON.stringify(now));
        assert.notEqual(now.bar, null, "the copy's bar has a position");
      }
      if (now.folder !== null && now.heading === copying) {
        assert.doesNotMatch(now.folder, empty, `no empty folder is named as copied: ${JSON.stringify(now)}`);
      }
      most = Math.max(most, megabytes(now.transfer));
      const shown = JSON.stringify([now.left, now.transfer, now.activity, now.folder]);
      if (shown !== last) {
        last = shown;
        since = at;
      } else if (now.heading === copying) {
        assert.ok(at - since <= 3000, `the copy's screen stood still for ${at - since} ms: ${shown}`);
      }
      if (done(now)) return now;
      await page.waitForTimeout(250);
    }
  };
  await watch((now) => (verifiedOf(now.left) ?? 0) >= 10);
  assert.ok(seen.some((s) => s.heading === "Je bronaccount wordt geïnventariseerd"), "the listing is shown first");
  await shot("1-copy");

  await page.getByRole("button", { name: "Pauzeren" }).click();
  await page.getByRole("heading", { name: "Migratie gepauzeerd" }).waitFor();
  // The batch in flight at the pause still settles; from then on nothing moves.
  let paused = await read();
  for (let tries = 0; tries < 20; ++tries) {
    await page.waitForTimeout(1000);
    const now = await read();
    const settled = now.bar === paused.bar && now.left === paused.left;
    paused = now;
    if (settled) break;
  }
  assert.match(paused.intro, /^De migratie staat stil tot je op Hervatten klikt/);
  await page.waitForTimeout(2500);
  const later = await read();
  assert.equal(later.bar, paused.bar, "a paused run's bar stands still");
  assert.equal(later.left, paused.left);
  assert.equal(later.transfer, null, "a paused run moves no bytes");
  await shot("2-paused");

  // After resuming, the copy goes on where it was: the listing is not shown again.
  await page.getByRole("button", { name: "Hervatten" }).click();
  await page.getByRole("heading", { name: copying }).waitFor({ timeout: 60_000 });
  const resumedFrom = seen.length;
  await watch((now) => finalHeadings.test(now.heading));
  assert.ok(!seen.slice(resumedFrom).some((s) => s.heading === "Je bronaccount wordt geïnventariseerd"),
    "a resumed copy is not shown as a listing");
  assert.ok(most >= 4, `the large message's bytes were shown as they went (most ${most} MB)`);
  assert.match((await page.locator("h1").textContent()) ?? "", /Je migratie is klaar/);
  await shot("3-result");
  const copied = await page.locator("table.kinds tbody tr").first().locator("td").nth(1).textContent();

  // The same accounts and folders again; each answer of the source a little later, so that
  // the polls see the count move.
  through.lag = 40;
  await page.getByRole("button", { name: "Nieuwe migratie" }).click();
  const saved = page.getByLabel("Eerder aangemeld op deze computer");
  await saved.selectOption({ label: `${destinationUser}@example.test` });
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor({ timeout: 60_000 });
  await saved.selectOption({ label: `${imapUser}@oud.example.test` });
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor({ timeout: 120_000 });
  await selectAndStart();
  const secondFrom = seen.length;
  await watch((now) => finalHeadings.test(now.heading));
  const present = /^Controleren wat een eerdere migratie al heeft overgezet: ([\d.]+) van ([\d.]+) berichten? aanwezig$/;
  const counted = seen.slice(secondFrom).map((s) => present.exec(s.activity ?? "")).filter(Boolean)
    .map((m) => [Number(m[1].replace(/\./g, "")), Number(m[2].replace(/\./g, ""))]);
  assert.ok(new Set(counted.map(([found]) => found)).size >= 2, `the found copies were counted as they went: ${JSON.stringify(counted)}`);
  for (const [i, [found, looked]] of counted.entries()) {
    assert.ok(found <= looked && found >= 1, JSON.stringify(counted));
    if (i > 0) assert.ok(found >= counted[i - 1][0] && looked >= counted[i - 1][1], `the count never goes back: ${JSON.stringify(counted)}`);
  }
  assert.match((await page.locator("h1").textContent()) ?? "", /Je migratie is klaar/);
  const row = page.locator("table.kinds tbody tr").first().locator("td");
  assert.equal(await row.nth(2).textContent(), copied, "every message found present again");
  await shot("4-second-run");
  assert.deepEqual(problems, []);
});

test("the run screen shows the search for what arrived before an interruption, with its count", async () => {
  seed(dovecot.HOST, dovecot.IMAPS_PORT, dovecot.CA_FILE, imapUser, pass(imapUser), false);
  const through = await holdingRelay(Number(dovecot.IMAPS_PORT));
  const { driver, answers } = await freshDriver({ testActivity: true });
  const { page, problems } = await openPage(browser, server);
  const shot = (name) => screenshot(page, `flow-activity-${name}`);
  await signInThroughRelay(page, through.port);
  await page.getByLabel("Alle mappen").uncheck();
  for (const label of await page.locator(".collections .name").allTextContents()) {
    if (/Projecten|Ärger|Bulk/.test(label)) await page.getByRole("checkbox", { name: label, exact: true }).check();
  }

  // The source stops answering, so the run stays in its attempt while the engine's part is
  // played: nothing of the engine's own comes in between.
  through.hold();
  await page.getByRole("button", { name: "Start migratie" }).click();
  await page.getByRole("heading", { name: "Je bronaccount wordt geïnventariseerd" }).waitFor({ timeout: 60_000 });
  const run = answers.migration_start.id;
  const line = page.locator(".progress .activity");
  const checking = "Controleren wat vóór de onderbreking al is aangekomen: ";
  // The attempt has its activity once its accounts are open: played again until it shows.
  for (let i = 0; i < 20 && (await line.count()) === 0; i++) {
    driver.playActivity({ run, kind: "checking", total: 1250 });
    await line.waitFor({ timeout: 1500 }).catch(() => undefined);
  }
  assert.equal(await line.textContent(), `${checking}1.250 berichten`);
  await shot("1-checking");
  driver.playActivity({ run, kind: "checking", total: 1250, done: 400 });
  await page.getByText(`${checking}400 van 1.250 berichten`, { exact: true }).waitFor();
  driver.playActivity({ run, kind: "verifying", total: 50, done: 7 });
  await page.getByText("Controleren: 7 van 50 berichten in deze groep", { exact: true }).waitFor();
  assert.equal(answers.migration_status.activity?.kind, "verifying");
  driver.playActivity({ run, kind: null });
  await line.waitFor({ state: "detached" });
  assert.equal(answers.migration_status.activity, null);
  assert.equal(answers.migration_status.state, "running");

  through.release();
  await page.getByRole("heading", { name: finalHeadings }).waitFor({ timeout: 240_000 });
  assert.equal(await line.count(), 0);
  assert.equal(answers.migration_status.activity, null);
  await shot("2-result");
  await through.close();
  assert.deepEqual(problems, []);
});

// Cyrus's JMAP behind an HTTPS relay with Cyrus's own certificate, as the server the user
// entered: the session's URLs name the relay. While a refusal is set, the API requests it
// matches are answered with it ({match, status, headers, body}) and never reach Cyrus.
async function jmapRelay() {
  const tls = dirname(cyrus.CA_FILE);
  const upstream = new URL(cyrus.JMAP_SESSION_URL);
  const ca = readFileSync(cyrus.CA_FILE);
  let refusal = null;
  let refused = 0;
  let port = 0;
  const relayServer = createHttpsServer(
    { key: readFileSync(join(tls, "server.key")), cert: readFileSync(join(tls, "server.pem")) },
    (req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const body = Buffer.concat(chunks);
        if (refusal && refusal.match.test(body.toString("utf8"))) {
          refused++;
          res.writeHead(refusal.status, { "Content-Type": "text/plain", ...refusal.headers });
          res.end(refusal.body);
          return;
        }
        const headers = { ...req.headers, host: upstream.host };
        delete headers["accept-encoding"];
        const out = httpsRequest({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers, ca }, (up) => {
          const parts = [];
          up.on("data", (c) => parts.push(c));
          up.on("end", () => {
            let data = Buffer.concat(parts);
            const back = { ...up.headers };
            if (/json/.test(up.headers["content-type"] ?? "")) {
              data = Buffer.from(data.toString("utf8").replaceAll(upstream.host, `${upstream.hostname}:${port}`));
              delete back["transfer-encoding"];
              back["content-length"] = String(data.length);
            }
            res.writeHead(up.statusCode ?? 502, back);
            res.end(data);
          });
        });
        out.on("error", () => res.destroy());
        out.end(body);
      });
    });
  await new Promise((resolve) => relayServer.listen(0, "127.0.0.1", resolve));
  port = relayServer.address().port;
  const sessionUrl = cyrus.JMAP_SESSION_URL.replace(`:${upstream.port}/`, `:${port}/`);
  return {
    sessionUrl,
    refuse: (r) => { refusal = r; },
    release: () => { refusal = null; },
    refused: () => refused,
    close: () => { relayServer.closeAllConnections(); return new Promise((r) => relayServer.close(r)); },
  };
}

// The destination refuses the copy's imports: first for a while, with a 503 and its wait, then
// the sign-in. Each held state reads its own intro; the wait block names the server the user
// entered, the copy as what waits and the answer; signed in again, the run goes on to the end.
test("held states: the destination asks to wait, then for the sign-in again", async (t) => {
  seed(dovecot.HOST, dovecot.IMAPS_PORT, dovecot.CA_FILE, imapUser, pass(imapUser), false);
  const destination = await jmapRelay();
  // A relay left open would keep the test process alive after a failure.
  t.after(() => destination.close());
  await freshDriver();
  const { page, problems } = await openPage(browser, server);
  const shot = (name) => screenshot(page, `flow-held-${name}`);
  await signInThroughRelay(page, dovecot.IMAPS_PORT, destination.sessionUrl);
  await page.getByLabel("Alle mappen").uncheck();
  for (const label of await page.locator(".collections .name").allTextContents()) {
    if (/Projecten|Ärger|Bulk/.test(label)) await page.getByRole("checkbox", { name: label, exact: true }).check();
  }
  const words = "Onderhoud aan de opslag; probeer het over enkele seconden opnieuw.";
  const imports = /Email\/import/;
  // A problem document: the wait block shows its words, not the document.
  destination.refuse({
    match: imports,
    status: 503,
    headers: { "Retry-After": "30", "Content-Type": "application/problem+json" },
    body: JSON.stringify({ type: "about:blank", title: "Service Unavailable", detail: `${words}\u0007` }),
  });
  await page.getByRole("button", { name: "Start migratie" }).click();

  await page.getByRole("heading", { name: "Wachten tot we verder kunnen" }).waitFor({ timeout: 120_000 });
  assert.ok(destination.refused() >= 1, "the copy's import was refused");
  assert.match((await page.locator(".intro").textContent()) ?? "", /^Een server kan ons nu niet verder helpen/);
  const block = page.locator(".pause-block");
  const detail = async (term) =>
    (await block.locator("dl > div").filter({ has: page.locator("dt", { hasText: term }) }).locator("dd").textContent()) ?? "";
  const host = new URL(destination.sessionUrl).hostname;
  assert.equal(await detail("Server"), `Bestemming: ${host}`, "the server the user entered");
  assert.ok(((await block.locator(".headline").textContent()) ?? "").includes(`De bestemmingsserver (${host})`));
  assert.match(await detail("Bewerking"), /^Kopiëren: /, "the copy waits");
  assert.equal(await detail("Antwoord"), "HTTP 503");
  assert.equal(await detail("Melding"), words, "the server's own words");
  await shot("1-waiting");

  // Refused sign-in from the next try on.
  destination.refuse({ match: imports, status: 401, headers: { "WWW-Authenticate": 'Basic realm="jmap"' }, body: "Unauthorized" });
  await block.getByRole("button", { name: "Nu opnieuw proberen" }).click();
  await page.getByRole("heading", { name: "Meld je opnieuw aan" }).waitFor({ timeout: 120_000 });
  assert.match((await page.locator(".intro").textContent()) ?? "", /^Een server heeft je aanmelding geweigerd/);
  assert.equal(await page.locator(".pause-block").count(), 0);
  await shot("2-sign-in");

  destination.release();
  await page.getByRole("button", { name: "Opnieuw aanmelden" }).click();
  await page.getByRole("heading", { name: "Herstel je aanmelding" }).waitFor();
  const form = page.locator("details.reconnect-account", { hasText: "aanmelding geweigerd" });
  await form.getByLabel("Wachtwoord").fill(pass(destinationUser));
  await form.getByRole("button", { name: "Aanmelden" }).click();
  const resume = page.getByRole("button", { name: "Migratie hervatten" });
  await page.waitForFunction(() => document.querySelectorAll("details.reconnect-account[open]").length === 0, null, { timeout: 60_000 });
  assert.equal(await resume.evaluate((b) => b.classList.contains("primary")), true, "resuming is the next step");
  await resume.click();
  await page.getByRole("heading", { name: finalHeadings }).waitFor({ timeout: 240_000 });
  assert.match((await page.locator("h1").textContent()) ?? "", /Je migratie is klaar/);
  await shot("3-result");
  assert.deepEqual(problems, []);
});

// A migration source with no outgoing server: the SMTP field is left empty.
test("an IMAP and a POP3 source (Dovecot) without an SMTP server", async () => {
  await freshDriver();
  const { page, problems } = await openPage(browser, server);
  await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).waitFor();
  await signInDestination(page);
  await page.getByRole("button", { name: "Aanmelden" }).click();
  const sourceHeading = page.getByRole("heading", { name: "Welk account wil je overzetten?" });
  await sourceHeading.waitFor({ timeout: 60_000 });
  const sources = [
    { choice: "Imap", label: "IMAP-server", port: dovecot.IMAPS_PORT },
    { choice: "Pop3", label: "POP3-server", port: dovecot.POP3S_PORT },
  ];
  for (const source of sources) {
    await page.getByLabel("Voormalige mailserver").selectOption(source.choice);
    await page.getByLabel("E-mailadres").fill(`${imapUser}@oud.example.test`);
    await page.getByLabel(source.label).fill(`${dovecot.HOST}:${source.port}`);
    const smtpField = page.getByLabel("SMTP-server (optioneel)");
    assert.equal(await smtpField.inputValue(), "", source.choice);
    assert.equal(await smtpField.evaluate((e) => e.required), false, `${source.choice}: not required`);
    await page.getByLabel("Gebruikersnaam").fill(imapUser);
    await page.getByLabel("Wachtwoord").fill(pass(imapUser));
    await page.getByRole("button", { name: "Aanmelden" }).click();
    const selection = page.getByRole("heading", { name: "Wat wil je meenemen?" });
    const formError = page.locator("form p.error");
    await Promise.race([selection.waitFor({ timeout: 120_000 }), formError.waitFor({ timeout: 120_000 })]);
    if ((await formError.count()) > 0) assert.fail(`${source.choice}: ${await formError.textContent()}`);
    assert.ok((await page.locator(".collections .name").filter({ hasText: "INBOX" }).count()) >= 1, `${source.choice}: INBOX is offered`);
    await screenshot(page, `flow-no-smtp-${source.choice}`);
    await page.getByRole("button", { name: "Terug" }).click();
    await sourceHeading.waitFor();
  }
  assert.deepEqual(problems, []);
});

// Removes the keychain entry the account names, as a keyring that lost it would.
function loseKeychainEntry(credentialRef) {
  const gdbus = (...args) =>
    execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", ...args], { encoding: "utf8" });
  const found = gdbus("--object-path", "/org/freedesktop/secrets", "--method",
    "org.freedesktop.Secret.Service.SearchItems", `{'service': 'quillmere', 'account': '${credentialRef}'}`);
  const items = [...found.matchAll(/'(\/org\/freedesktop\/secrets\/collection\/[^']+)'/g)].map((m) => m[1]);
  assert.equal(items.length, 1, `one keychain entry for the account: ${found}`);
  gdbus("--object-path", items[0], "--method", "org.freedesktop.Secret.Item.Delete");
}

test("signing in again with only the password, against a destination that knows the short user name", async () => {
  const { driver, answers } = await freshDriver();
  const { page, problems } = await openPage(browser, server);
  await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).waitFor();
  await signInDestination(page);
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor({ timeout: 60_000 });
  const added = answers.account_add;
  assert.equal(added.username, destinationUser, "the account keeps its user name");
  assert.equal(added.status, "Connected");

  // The keychain loses the password; the account's own row still names the user.
  loseKeychainEntry(added.credential_ref);
  await page.reload();
  const address = `${destinationUser}@example.test`;
  const saved = page.getByLabel("Eerder aangemeld op deze computer");
  await saved.selectOption({ label: address });
  await page.getByRole("heading", { name: "Opnieuw aanmelden" }).waitFor({ timeout: 60_000 });
  assert.equal(await page.getByLabel("Gebruikersnaam").inputValue(), destinationUser);

  // The address as the user name: Cyrus refuses it, and the list says so.
  await page.getByLabel("Gebruikersnaam").fill(address);
  await page.getByLabel("Wachtwoord").fill(pass(destinationUser));
  await page.getByRole("button", { name: "Aanmelden" }).click();
  // The attempt has ended when the password is cleared again.
  await page.waitForFunction(() => document.querySelector("form input[type=password]")?.value === "", null, { timeout: 60_000 });
  assert.equal(await page.locator("form p.error").count(), 1, "the refusal is shown");
  await page.getByRole("button", { name: "Ander account kiezen" }).click();
  const refusedLabel = `${address} (aanmelding geweigerd)`;
  await saved.locator("option", { hasText: refusedLabel }).waitFor({ state: "attached" });
  await screenshot(page, "flow-refused-in-list");
  const listed = await driver.handler("accounts_list", {});
  assert.equal(listed.ok.find((a) => a.id === added.id)?.status, "AuthRequired");

  // Chosen again: the form holds the short name; the password alone signs in.
  await saved.selectOption({ label: refusedLabel });
  await page.getByRole("heading", { name: "Opnieuw aanmelden" }).waitFor({ timeout: 60_000 });
  assert.equal(await page.getByLabel("Gebruikersnaam").inputValue(), destinationUser);
  await page.getByLabel("Wachtwoord").fill(pass(destinationUser));
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor({ timeout: 60_000 });
  const connected = await driver.handler("accounts_list", {});
  const account = connected.ok.find((a) => a.id === added.id);
  assert.equal(account?.status, "Connected");
  assert.equal(account?.username, destinationUser);
  await page.reload();
  await saved.locator("option", { hasText: address }).waitFor({ state: "attached" });
  assert.equal(await saved.locator("option", { hasText: "aanmelding geweigerd" }).count(), 0);
  assert.deepEqual(problems, []);
});

// A TCP relay to Cyrus that can be shut: a stored account whose server has gone away.
async function relay(port) {
  const sockets = new Set();
  const relayServer = createServer((client) => {
    const upstream = connect(port, "127.0.0.1");
    sockets.add(client).add(upstream);
    client.pipe(upstream).pipe(client);
    const drop = () => { client.destroy(); upstream.destroy(); };
    client.on("error", drop); upstream.on("error", drop);
  });
  await new Promise((resolve) => relayServer.listen(0, "127.0.0.1", resolve));
  return {
    port: relayServer.address().port,
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => relayServer.close(r)); },
  };
}

test("form cases: wrong password, a saved account that fails, cancel during a source sign-in", async () => {
  await freshDriver();
  const { page, problems } = await openPage(browser, server);
  await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).waitFor();
  await signInDestination(page, "not-the-password");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  const formError = page.locator("form p.error");
  await formError.waitFor({ timeout: 60_000 });
  assert.ok(((await formError.textContent()) ?? "").length > 0, "the back-end's message is shown");
  assert.ok(!(await formError.textContent()).includes("not-the-password"), "the password is never in the message");
  assert.equal(await page.getByLabel("Wachtwoord").inputValue(), "");
  await screenshot(page, "form-wrong-password");

  // A destination reached through a relay that then goes away.
  const through = await relay(Number(cyrus.HTTPS_PORT));
  await page.getByLabel("Vadudozid JMAP-adres").fill(cyrus.JMAP_SESSION_URL.replace(`:${cyrus.HTTPS_PORT}/`, `:${through.port}/`));
  await page.getByLabel("Wachtwoord").fill(pass(destinationUser));
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor({ timeout: 60_000 });

  // Cancel while the source's server keeps the connection check waiting.
  const silent = createServer(() => undefined);
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  await page.getByLabel("Voormalige mailserver").selectOption("Tarvexo");
  await page.getByLabel("E-mailadres").fill(`${jmapUser}@example.test`);
  await page.getByLabel("Vadudozid JMAP-adres").fill(`https://127.0.0.1:${silent.address().port}/jmap/`);
  await page.getByLabel("Gebruikersnaam").fill(jmapUser);
  await page.getByLabel("Wachtwoord").fill(pass(jmapUser));
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByText("Verbinding en aanmelding controleren…").waitFor();
  await page.waitForTimeout(500);
  await page.getByRole("button", { name: "Annuleren" }).click();
  await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).waitFor();
  await page.waitForTimeout(1000);
  assert.equal(await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).count(), 1, "the late answer changes nothing");
  silent.close();

  await through.close();
  await page.reload();
  await page.getByLabel("Eerder aangemeld op deze computer").selectOption({ label: `${destinationUser}@example.test` });
  await page.getByRole("heading", { name: "Opnieuw aanmelden" }).waitFor({ timeout: 60_000 });
  assert.equal(await page.getByLabel("E-mailadres").inputValue(), `${destinationUser}@example.test`);
  assert.equal(await page.getByLabel("E-mailadres").isDisabled(), true, "the e-mail is fixed");
  assert.equal(await page.getByLabel("Wachtwoord").inputValue(), "");
  assert.equal(await page.locator("form p.error").count(), 1);
  await screenshot(page, "form-saved-account-fails");
  assert.equal(await page.getByRole("button", { name: "Ander account kiezen" }).count(), 1);
  assert.equal(await mainError(page).count(), 0);
  assert.deepEqual(problems, []);
});
