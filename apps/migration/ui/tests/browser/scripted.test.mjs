// The page against a scripted back-end: cases real servers cannot make on demand (timers,
// pauses with server details, hundreds of failures, refusals at exact moments).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  callTimes, deferred, launch, pump, openPage, overflow, screenshot, scriptedBridge, startServer,
} from "./harness.mjs";
import {
  account, available, catalog, coreError, counts, destinationAccount, probeFound, ref, runView,
} from "./fixtures.mjs";

let browser;
let server;
const opened = [];

before(async () => {
  browser = await launch();
  server = await startServer();
});
after(async () => {
  for (const c of opened) await c.close().catch(() => undefined);
  await browser?.close();
  await server?.close();
});

const base = {
  accounts_list: { ok: [] },
  migration_runs: { ok: [] },
  google_availability: available,
  microsoft_availability: available,
};

async function open(script, options) {
  // An earlier page would go on polling into this test's bridge.
  while (opened.length) await opened.pop().close().catch(() => undefined);
  const bridge = scriptedBridge({ ...base, ...script });
  server.setHandler(bridge.handler);
  const session = await openPage(browser, server, options);
  opened.push(session.context);
  return { ...session, bridge };
}

const errorLine = (page) => page.locator("main > p.error");
const formError = (page) => page.locator("form p.error");

test("a running run opens at step 3 and is polled 1,000 ms after each answer, also a failed one", async () => {
  const big = runView({ counts: counts({ total: 5000, verified: 1234, bytes: 5 * 1024 * 1024, attachments: 12 }) });
  const statuses = [
    { ok: big },
    coreError("Unavailable", "Migration journal is unavailable: locked", true),
    { ok: big },
    { ok: { ...big, state: "completed", counts: counts({ total: 5000, verified: 5000 }) } },
  ];
  const { page, bridge } = await open(
    {
      migration_runs: { ok: [big, runView({ id: "3", state: "completed" })] },
      migration_status: (_args, n) => statuses[Math.min(n - 1, statuses.length - 1)],
      migration_report: { ok: { run: big, failures: [], scope: "" } },
    },
    { clock: new Date("2026-12-15T10:00:00Z") },
  );
  await pump(page, async () => (await page.getByText("1.234 van 5.000 gecontroleerd").count()) === 1);
  assert.equal(await page.getByText("4 van 5", { exact: true }).count(), 1);
  assert.equal(await page.getByText("24%", { exact: true }).count(), 1);
  assert.equal(await page.getByRole("progressbar", { name: "Gecontroleerde migratie" }).getAttribute("value"), "24");
  assert.equal(await page.getByText(/^Eerdere migraties/).count(), 0, "no history while a run is on screen");
  assert.equal(await page.getByText("5 MB gecontroleerde inhoud, inclusief 12 bijlagen", { exact: false }).count(), 1);
  assert.equal(await page.locator("table.kinds tbody tr").count(), 4);

  await pump(page, async () => (await errorLine(page).allTextContents()).includes("Migration journal is unavailable: locked"), 20);
  await pump(page, async () => (await page.getByText("5 van 5", { exact: true }).count()) === 1, 20);
  const times = await callTimes(page, "migration_status");
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  assert.equal(gaps.length, 3);
  for (const gap of gaps) assert.ok(gap >= 1000 && gap <= 1100, `a call 1,000 ms after the answer, not ${gap}`);
  await page.clock.runFor(5000);
  assert.equal((await callTimes(page, "migration_status")).length, 4, "polling ends with the final state");
  assert.equal(bridge.of("migration_report").length, 1, "the report is loaded once, when the run is final");
});

test("the run screen follows the phase, the rounds beside the copy, each held state in its own words", async () => {
  let shown = runView({
    counts: counts({ total: 200, verified: 40, already_present: 10, failed: 10 }),
    current_collection: "Bulk",
    rounds: { round: 1, read: 3, folders: 26 },
  });
  const { page } = await open({
    migration_runs: () => ({ ok: [shown] }),
    migration_status: () => ({ ok: shown }),
  });
  await page.getByRole("heading", { name: "Je gegevens worden overgezet" }).waitFor();
  assert.equal(await page.getByText("40 van 200 gecontroleerd").count(), 1);
  assert.equal(await page.getByText("25%", { exact: true }).count(), 1);
  assert.equal(await page.getByRole("progressbar", { name: "Gecontroleerde migratie" }).getAttribute("value"), "25");
  assert.equal(await page.locator(".progress .rounds").textContent(),
    "Verplaatste berichten zoeken: ronde 1, 3 van 26 mappen opnieuw gelezen");
  assert.equal(await page.locator(".progress .folder").textContent(), "Bulk");

  const intros = {
    paused: "De migratie staat stil tot je op Hervatten klikt.",
    auth_required: "Een server heeft je aanmelding geweigerd.",
    waiting: "Een server kan ons nu niet verder helpen.",
  };
  for (const [state, intro] of Object.entries(intros)) {
    // Held while still listing: the bar stands where the listing stopped.
    shown = runView({ state, inventory_complete: false, phase: "inventory", collections_done: 1, collections_total: 4 });
    await page.locator(".intro", { hasText: intro }).waitFor();
    assert.equal(await page.getByText("We lezen de geselecteerde mappen", { exact: false }).count(), 0, state);
    assert.equal(await page.getByRole("progressbar", { name: "Bron inventariseren" }).getAttribute("value"), "25", state);
  }
});

test("a waiting run shows the pause block with the server's details", async () => {
  const waiting = runView({
    state: "waiting",
    retry_at: Date.UTC(2026, 11, 15, 11, 0, 0) / 1000,
    retry_info: {
      side: "destination", operation: "import", server: null, http_status: 429,
      reason: "upload_quota", delay_seconds: 3600, server_delay: true,
    },
  });
  const { page, bridge } = await open({
    migration_runs: { ok: [waiting] },
    migration_status: { ok: waiting },
    migration_control: (args) => ({ ok: { ...waiting, state: "running", retry_info: null } }),
  });
  await page.getByRole("heading", { name: "Wachten tot we verder kunnen" }).waitFor();
  for (const text of [
    "De bestemmingsserver heeft de tijdelijke uploadlimiet bereikt.",
    "Volgende automatische poging: 15 dec, 11:00:00. Je voortgang is bewaard.",
    "De server staat in deze periode geen extra uploads toe.",
    "Je kunt eerder opnieuw proberen.",
  ]) {
    assert.equal(await page.getByText(text, { exact: false }).count(), 1, text);
  }
  const details = page.locator("details", { hasText: "Verbindingsdetails" });
  assert.notEqual(await details.getAttribute("open"), null, "what waits is shown at once");
  for (const text of ["Bestemming (hostnaam niet beschikbaar)", "Kopiëren: gegevens overzetten", "HTTP 429", "3.600 seconden, opgegeven door de server"]) {
    assert.equal(await details.getByText(text, { exact: true }).count(), 1, text);
  }
  await page.getByRole("button", { name: "Nu opnieuw proberen" }).click();
  await page.getByRole("heading", { name: "Je gegevens worden overgezet" }).waitFor();
  assert.deepEqual(bridge.of("migration_control").map((c) => c.args), [{ id: "7", action: "retry_now" }]);
});

test("250 failures list the first 100 and point to the saved report", async () => {
  const done = runView({ state: "completed_with_errors", counts: counts({ total: 300, verified: 50, failed: 250 }) });
  const failures = Array.from({ length: 250 }, (_, i) => ({
    kind: i === 0 ? "notes" : "mail",
    source_id: `uid-${i + 1}`,
    reason: `Message rejected by the destination (${i + 1})`,
  }));
  const { page, bridge } = await open({
    migration_runs: { ok: [done] },
    migration_report: { ok: { run: done, failures, scope: "", notes: [] } },
    migration_status: { ok: done },
  });
  await page.getByText("Eerdere migraties (1)").click();
  await page.getByRole("button", { name: /kim@oud.example/ }).click();
  await page.getByRole("heading", { name: "Migratie afgerond met aandachtspunten" }).waitFor();
  const section = page.locator("details.failures");
  await section.getByText("250 onderdelen vragen aandacht").waitFor();
  assert.equal(await section.locator("li").count(), 100);
  assert.equal(await section.locator("li").first().locator("strong").textContent(), "notes", "an unknown kind shows raw");
  assert.equal(await section.getByText("De eerste 100 fouten worden getoond. Het opgeslagen rapport bevat de volledige lijst.").count(), 1);
  const buttons = await page.locator("main .actions button").allTextContents();
  assert.deepEqual(buttons.map((b) => b.trim()), ["Mislukte onderdelen opnieuw proberen", "Rapport opslaan", "Nieuwe migratie"]);
  assert.equal(await page.locator("td.failed").count(), 1, "the mail row's failures stand out");
  assert.equal(bridge.of("migration_report").length, 1);
  assert.equal(await page.getByText("5 van 5").count(), 1);
  assert.equal(await page.locator("details.notes").count(), 0, "no notes, no notes section");
});

test("the report's notes are shown on the run screen, each as the report says it", async () => {
  const done = runView({ state: "completed", counts: counts({ total: 5, verified: 5 }) });
  const notes = [
    'The label or category "' + "Lang".repeat(70) + '" is too long for a keyword at the destination: messages arrive without it. Shorten it and migrate again to carry it.',
    'The label or category "Reis/Noorwegen 2024 – alles" is too long for a keyword at the destination: messages arrive without it. Shorten it and migrate again to carry it.',
  ];
  const { page } = await open({
    migration_runs: { ok: [done] },
    migration_report: { ok: { run: done, failures: [], scope: "", notes } },
    migration_status: { ok: done },
  });
  await page.getByText("Eerdere migraties (1)").click();
  await page.getByRole("button", { name: /kim@oud.example/ }).click();
  const section = page.locator("details.notes");
  await section.getByText("Opmerkingen (2)").waitFor();
  assert.deepEqual(await section.locator("li").allTextContents(), notes);
  assert.equal(await section.getAttribute("open"), "", "shown open, not folded away");
  assert.equal(await page.locator("details.failures").count(), 0);
  assert.deepEqual(await overflow(page), { page: 0, main: 0, cut: [] }, "a long note wraps instead of widening the page");
});

test("a second click on a control button sends nothing while the first waits", async () => {
  const running = runView();
  const held = deferred();
  const { page, bridge } = await open({
    migration_runs: { ok: [running] },
    migration_status: { ok: running },
    migration_control: () => held.promise,
  });
  const pause = page.getByRole("button", { name: "Pauzeren" });
  await pause.click();
  await page.waitForFunction(() => [...document.querySelectorAll("button")].every((b) => b.disabled || !b.closest(".actions")));
  await pause.click({ force: true }).catch(() => undefined);
  await page.getByRole("button", { name: "Stop migratie" }).click({ force: true }).catch(() => undefined);
  await page.keyboard.press("Enter");
  assert.equal(bridge.of("migration_control").length, 1);
  held.resolve({ ok: { ...running, state: "paused" } });
  await page.getByRole("heading", { name: "Migratie gepauzeerd" }).waitFor();
  assert.deepEqual(await page.locator("main .actions button").allTextContents().then((t) => t.map((x) => x.trim())), ["Hervatten", "Stop migratie"]);
});

async function chooseDestination(page) {
  await page.getByLabel("Eerder aangemeld op deze computer").selectOption("1");
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor();
}

test("a destination probe that answers after 16 s fails at 15 s and its late answer is dropped", async () => {
  const late = deferred();
  const { page, bridge } = await open(
    { account_probe: () => late.promise, account_add: { ok: destinationAccount } },
    { clock: new Date("2026-12-15T10:00:00Z") },
  );
  await pump(page, async () => (await page.getByLabel("E-mailadres").count()) === 1);
  await page.getByLabel("E-mailadres").fill("erin@nieuw.example");
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByText("Vadudozid-server zoeken en aanmelding controleren…").waitFor();
  await page.clock.runFor(14_999);
  assert.equal(await formError(page).count(), 0, "still searching just before 15 s");
  await page.clock.runFor(1);
  await formError(page)
    .filter({ hasText: "Server zoeken duurt te lang. Probeer opnieuw of vul de oorspronkelijke server handmatig in." })
    .waitFor();
  assert.equal(await page.getByLabel("Server handmatig instellen").isChecked(), true);
  assert.equal(await page.getByLabel("Vadudozid JMAP-adres").isVisible(), true);
  assert.equal(await page.getByLabel("Wachtwoord").inputValue(), "", "the password is cleared");
  await page.clock.runFor(1000);
  late.resolve({ ok: probeFound("https://jmap.nieuw.example/.well-known/jmap") });
  await page.clock.runFor(1000);
  await page.waitForTimeout(50);
  assert.equal(bridge.of("account_add").length, 0, "the late answer starts nothing");
  assert.equal(await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).count(), 1);
});

test("a server outside the address's domain needs the user's trust before the password goes", async () => {
  const elsewhere = "https://mail.elders.example/.well-known/jmap";
  const { page, bridge } = await open({
    account_probe: { ok: probeFound(elsewhere, ["password", "server_confirmation"]) },
    account_add: { ok: destinationAccount },
  });
  await page.getByLabel("E-mailadres").fill("erin@nieuw.example");
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByText("Deze server hoort niet bij het domein van je e-mailadres: mail.elders.example.").waitFor();
  assert.equal(bridge.of("account_add").length, 0, "nothing is sent to that server yet");
  assert.equal(await page.getByLabel("Vadudozid JMAP-adres").inputValue(), elsewhere);
  const submit = page.getByRole("button", { name: "Aanmelden" });
  await page.getByLabel("Wachtwoord").fill("geheim");
  assert.equal(await submit.isDisabled(), true);
  await page.getByLabel("Ik vertrouw deze server").check();
  assert.equal(await submit.isDisabled(), false);
  await submit.click();
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor();
  const sent = bridge.of("account_add")[0].args;
  assert.deepEqual(sent.settings.endpoints, { jmap_session_url: elsewhere });
  assert.equal(sent.destination, true);
  assert.deepEqual(sent.credentials, { Password: { username: "erin@nieuw.example", password: "geheim" } });
  assert.match(sent.attemptId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test("POP3 refused as unencrypted offers the opt-in and sends allow_unencrypted", async () => {
  let adds = 0;
  const { page, bridge } = await open({
    accounts_list: { ok: [destinationAccount] },
    account_connect: { ok: destinationAccount },
    account_add: () =>
      ++adds === 1
        ? coreError("UnencryptedConnection", "The server offers no encrypted connection")
        : { ok: account("2", "Pop3", "kim@oud.example") },
    migration_catalog: { ok: catalog },
  });
  await chooseDestination(page);
  await page.getByLabel("Voormalige mailserver").selectOption("Pop3");
  await page.getByLabel("E-mailadres").fill("kim@oud.example");
  await page.getByLabel("POP3-server").fill("pop.oud.example");
  await page.getByLabel("SMTP-server").fill("smtp.oud.example");
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await formError(page).filter({ hasText: "The server offers no encrypted connection" }).waitFor();
  assert.equal(await page.getByLabel("Wachtwoord").inputValue(), "");
  await page.getByLabel("Onversleutelde verbinding toestaan").check();
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor();
  const [first, second] = bridge.of("account_add").map((c) => c.args);
  assert.deepEqual(first.settings.endpoints, { pop3_host: "pop.oud.example", smtp_host: "smtp.oud.example" });
  assert.deepEqual(second.settings.endpoints, { pop3_host: "pop.oud.example", smtp_host: "smtp.oud.example", allow_unencrypted: "true" });
  assert.equal(second.destination, false);
  assert.notEqual(first.attemptId, second.attemptId, "each attempt has its own id");
  assert.deepEqual(bridge.of("migration_catalog").map((c) => c.args), [{ source: "2", target: "1" }]);
});

test("a cancel answered false shows Account opslaan… and the account is used", async () => {
  const saving = deferred();
  const { page, bridge } = await open({
    accounts_list: { ok: [destinationAccount] },
    account_connect: { ok: destinationAccount },
    account_add: () => saving.promise,
    account_cancel_setup: { ok: false },
    migration_catalog: { ok: catalog },
  });
  await chooseDestination(page);
  await page.getByLabel("Voormalige mailserver").selectOption("Imap");
  await page.getByLabel("E-mailadres").fill("kim@oud.example");
  await page.getByLabel("IMAP-server").fill("imap.oud.example");
  await page.getByLabel("SMTP-server").fill("smtp.oud.example");
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("button", { name: "Annuleren" }).click();
  await page.getByText("Account opslaan…").waitFor();
  const attemptId = bridge.of("account_add")[0].args.attemptId;
  assert.deepEqual(bridge.of("account_cancel_setup").map((c) => c.args), [{ attemptId }]);
  saving.resolve({ ok: account("2", "Imap", "kim@oud.example") });
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor();
  assert.equal(await page.getByText("kim@oud.example").count(), 1, "the route names the source");
});

test("a start refused after the run was made puts that run on screen", async () => {
  let listed = 0;
  const running = runView({ inventory_complete: false, counts: counts({ total: 17 }), collections_done: 1, collections_total: 3 });
  const { page, bridge } = await open({
    accounts_list: { ok: [destinationAccount, account("2", "Imap", "kim@oud.example")] },
    account_connect: (args) => ({ ok: args.id === "1" ? destinationAccount : account("2", "Imap", "kim@oud.example") }),
    migration_catalog: { ok: catalog },
    migration_start: coreError("Unavailable", "Migration journal is unavailable: disk I/O error", true),
    migration_runs: () => ({ ok: ++listed === 1 ? [] : [running] }),
    migration_status: { ok: running },
  });
  await chooseDestination(page);
  await page.getByLabel("Eerder aangemeld op deze computer").selectOption("2");
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor();
  assert.equal(await page.getByLabel("Bestemming voor Werk").inputValue(), "Default");
  await page.getByRole("button", { name: "Start migratie" }).click();
  await page.getByRole("heading", { name: "Je bronaccount wordt geïnventariseerd" }).waitFor();
  await errorLine(page).filter({ hasText: "Migration journal is unavailable: disk I/O error" }).waitFor();
  assert.equal(await page.getByText("17 onderdelen gevonden").count(), 1);
  assert.equal(await page.getByText("1 van 3 collecties gelezen").count(), 1);
  assert.equal(await page.getByRole("progressbar", { name: "Bron inventariseren" }).getAttribute("value"), null);
  assert.deepEqual(bridge.of("migration_start")[0].args.selections, [
    { key: "m1", target: null },
    { key: "m2", target: null },
    { key: "c1", target: { account_id: "1", remote_id: "Default", remote_rev: null } },
  ]);
});

test("calendars, address books and task lists the destination cannot take are shown with the reason and never sent", async () => {
  const running = runView();
  const refused = {
    collections: [catalog.collections[0]],
    destinations: [],
    unavailable: [
      { kind: "calendar", remote: ref("2", "werk"), name: "Werk", reason: "not_offered" },
      { kind: "calendar", remote: ref("2", "thuis"), name: "Thuis", reason: "no_writable" },
      { kind: "contacts", remote: ref("2", "people"), name: "Relaties", reason: "not_offered" },
      { kind: "tasks", remote: ref("2", "todo"), name: "Klussen", reason: "no_writable" },
    ],
  };
  const { page, bridge } = await open({
    accounts_list: { ok: [destinationAccount, account("2", "Imap", "kim@oud.example")] },
    account_connect: (args) => ({ ok: args.id === "1" ? destinationAccount : account("2", "Imap", "kim@oud.example") }),
    migration_catalog: { ok: refused },
    migration_start: { ok: running },
    migration_status: { ok: running },
  });
  await chooseDestination(page);
  await page.getByLabel("Eerder aangemeld op deze computer").selectOption("2");
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor();
  const notes = [
    ["Werk", "Niet over te zetten: dit Tarvexo Vadudozid-account biedt geen agenda’s aan."],
    ["Thuis", "Niet over te zetten: dit Tarvexo Vadudozid-account heeft geen agenda’s waarin je mag schrijven."],
    ["Relaties", "Niet over te zetten: dit Tarvexo Vadudozid-account biedt geen adresboeken aan."],
    ["Klussen", "Niet over te zetten: dit Tarvexo Vadudozid-account heeft geen takenlijsten waarin je mag schrijven."],
  ];
  for (const [name, note] of notes) {
    const row = page.locator("li.unavailable").filter({ hasText: name });
    assert.equal(await row.locator(".note").textContent(), note, `${name} says why`);
    const box = page.getByRole("checkbox", { name });
    assert.equal(await box.isDisabled(), true, `${name} cannot be chosen`);
    assert.equal(await box.isChecked(), false);
  }
  for (const group of ["Alle agenda’s", "Alle adresboeken", "Alle takenlijsten"])
    assert.equal(await page.getByLabel(group).count(), 0, `no ${group} box for nothing to choose`);
  await page.getByRole("button", { name: "Start migratie" }).click();
  await page.getByRole("heading", { name: "Je gegevens worden overgezet" }).waitFor();
  assert.deepEqual(bridge.of("migration_start")[0].args.selections, [{ key: "m1", target: null }]);
});

test("keyboard only: sign in, pick, start; focus visible, main focused on every step", async () => {
  const running = runView();
  const { page, bridge } = await open({
    account_probe: { ok: probeFound("https://jmap.nieuw.example/.well-known/jmap") },
    account_add: (args) => ({ ok: args.destination ? destinationAccount : account("2", "Imap", "kim@oud.example") }),
    migration_catalog: { ok: catalog },
    migration_start: { ok: running },
    migration_status: { ok: running },
    migration_control: { ok: { ...running, state: "paused" } },
  });
  const focused = () => page.evaluate(() => ({
    tag: document.activeElement?.tagName,
    label: document.activeElement?.id || document.activeElement?.textContent?.trim(),
    visible: document.activeElement?.matches(":focus-visible") ?? false,
  }));
  const tabTo = async (predicate, limit = 25) => {
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press("Tab");
      const f = await focused();
      assert.equal(f.visible, true, `focus is visible on ${f.tag} ${f.label}`);
      if (predicate(f)) return f;
    }
    throw new Error("never reached the element by Tab");
  };
  await page.getByRole("heading", { name: "Waar mag alles naartoe?" }).waitFor();
  await tabTo((f) => f.label?.endsWith("email"));
  await page.keyboard.type("erin@nieuw.example");
  await tabTo((f) => f.label?.endsWith("password"));
  await page.keyboard.type("geheim");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Welk account wil je overzetten?" }).waitFor();
  assert.equal((await focused()).tag, "MAIN", "the main region takes focus on the step change");

  await tabTo((f) => f.label?.endsWith("kind"));
  for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowDown");
  assert.equal(await page.getByLabel("Voormalige mailserver").inputValue(), "Imap");
  await tabTo((f) => f.label?.endsWith("email"));
  await page.keyboard.type("kim@oud.example");
  await tabTo((f) => f.label?.endsWith("server"));
  await page.keyboard.type("imap.oud.example");
  await tabTo((f) => f.label?.endsWith("smtp"));
  await page.keyboard.type("smtp.oud.example");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await focused()).label?.endsWith("server"), true, "Shift+Tab goes back");
  await tabTo((f) => f.label?.endsWith("password"));
  await page.keyboard.type("geheim");
  await tabTo((f) => f.tag === "BUTTON" && f.label === "Aanmelden");
  await page.keyboard.press("Space");
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor();
  assert.equal((await focused()).tag, "MAIN");
  await tabTo((f) => f.tag === "INPUT" && (f.label ?? "") === "");
  await page.keyboard.press("Space");
  assert.equal(await page.getByLabel("Alle mappen").isChecked(), false, "Space clears the mail group");
  await page.keyboard.press("Space");
  await tabTo((f) => f.tag === "BUTTON" && f.label === "Start migratie");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Je gegevens worden overgezet" }).waitFor();
  assert.equal((await focused()).tag, "MAIN");
  await tabTo((f) => f.tag === "BUTTON" && f.label === "Pauzeren");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Migratie gepauzeerd" }).waitFor();
  assert.equal(bridge.of("migration_start")[0].args.selections.length, 3);
});

test("at 760 x 620 every screen fits without sideways scrolling; run screen light and dark", async () => {
  const running = runView({
    state: "waiting",
    retry_at: Date.UTC(2026, 11, 15, 11, 0, 0) / 1000,
    counts: counts({ total: 123456, verified: 120000, failed: 3, bytes: 3.5 * 1024 ** 3, attachments: 4567 }),
    current_collection: "Archief/2024/Projecten met een heel lange naam die niet op één regel past",
    retry_info: { side: "source", operation: "read", server: "imap.een-heel-lange-servernaam.oud.example", http_status: 503, reason: "unavailable", delay_seconds: 120, server_delay: false },
  });
  const failures = Array.from({ length: 3 }, (_, i) => ({ kind: "mail", source_id: `INBOX/${i}`, reason: "Message rejected: " + "x".repeat(200) }));
  for (const colorScheme of ["light", "dark"]) {
    const { page } = await open(
      {
        accounts_list: { ok: [destinationAccount] },
        account_connect: { ok: destinationAccount },
        account_add: { ok: account("2", "ExchangeEws", "kim@oud.example") },
        migration_catalog: { ok: catalog },
        migration_start: { ok: running },
        migration_status: { ok: running },
        migration_report: { ok: { run: running, failures, scope: "" } },
      },
      { viewport: { width: 760, height: 620 }, colorScheme, reducedMotion: "reduce" },
    );
    const check = async (name) => {
      const o = await overflow(page);
      assert.deepEqual(o, { page: 0, main: 0, cut: [] }, `${name} (${colorScheme})`);
      await screenshot(page, `narrow-${name}-${colorScheme}`);
    };
    assert.equal(await page.locator("nav.sidebar").evaluate((e) => e.getBoundingClientRect().width), 190);
    await check("destination");
    await chooseDestination(page);
    await page.getByLabel("Voormalige mailserver").selectOption("ExchangeEws");
    await check("source");
    await page.getByLabel("E-mailadres").fill("kim@oud.example");
    await page.getByLabel("Exchange-server").fill("mail.oud.example");
    await page.getByLabel("Wachtwoord").fill("geheim");
    await page.getByRole("button", { name: "Aanmelden" }).click();
    await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor();
    await check("selection");
    await page.getByRole("button", { name: "Start migratie" }).click();
    await page.getByText("3 onderdelen vragen aandacht").waitFor();
    await page.locator("details", { hasText: "Verbindingsdetails" }).locator("summary").click();
    await check("run");
    const spinning = await page.evaluate(() =>
      [...document.querySelectorAll(".spinner")].map((s) => getComputedStyle(s).animationName));
    assert.ok(spinning.every((n) => n === "none"), "spinners stand still under reduced motion");
  }
});

test("signing in again from a run that asks for it, then resuming", async () => {
  const stuck = runView({ state: "auth_required", detail: "Authentication failed" });
  const resumed = { ...stuck, state: "running", detail: null };
  // The source's server refused the run's sign-in; it signs in as "kim".
  const refused = { ...account("2", "Imap", "kim@oud.example"), username: "kim", status: "AuthRequired" };
  const source = { ...refused, status: "Connected" };
  // As the service would: once resumed, the polls answer the running run.
  let controlled = false;
  const { page, bridge } = await open({
    // Listed as refused once the run asked for a sign-in.
    accounts_list: (_args, n) => ({ ok: [destinationAccount, n === 1 ? source : refused] }),
    migration_runs: { ok: [stuck] },
    migration_status: () => ({ ok: controlled ? resumed : stuck }),
    account_connect: (args) => ({ ok: args.id === "2" ? source : destinationAccount }),
    migration_control: () => {
      controlled = true;
      return { ok: resumed };
    },
  });
  await page.getByRole("heading", { name: "Meld je opnieuw aan" }).waitFor();
  assert.equal(await page.getByText("Authentication failed").count(), 1, "the run's detail is shown");
  await page.getByRole("button", { name: "Opnieuw aanmelden" }).click();
  await page.getByRole("heading", { name: "Herstel je aanmelding" }).waitFor();
  const summaries = page.locator("details.reconnect-account > summary");
  await summaries.filter({ hasText: "aanmelding geweigerd" }).waitFor();
  assert.deepEqual(await summaries.allTextContents(), [
    "Bestemming: erin@nieuw.example",
    "Bron: kim@oud.example (aanmelding geweigerd)",
  ]);
  const bron = page.locator("details.reconnect-account", { hasText: "Bron: kim@oud.example" });
  // The forms are open: signing in is what the screen is for.
  assert.equal(await page.locator("details.reconnect-account[open]").count(), 2);
  assert.equal(await bron.getByLabel("E-mailadres").isDisabled(), true);
  assert.equal(await bron.getByLabel("Gebruikersnaam").inputValue(), "kim", "the account's own user name");
  // An account stored before the user name was kept starts from its address.
  const bestemming = page.locator("details.reconnect-account", { hasText: "Bestemming:" });
  assert.equal(await bestemming.getByLabel("Gebruikersnaam").inputValue(), "erin@nieuw.example");
  assert.equal(await bron.getByLabel("IMAP-server").count(), 0, "no server fields when signing in again");
  const resume = page.getByRole("button", { name: "Migratie hervatten" });
  assert.equal(await resume.evaluate((b) => b.classList.contains("primary")), false,
    "signing in is the next step, not resuming");
  await bron.getByLabel("Wachtwoord").fill("nieuw-geheim");
  await bron.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByText("Verbinding met kim@oud.example hersteld.").waitFor();
  // The form closes once signed in, and resuming becomes the main button.
  await page.getByText("Bron: kim@oud.example: Aangemeld als kim@oud.example. Je kunt de migratie nu hervatten.").waitFor();
  assert.equal(await bron.count(), 0, "the signed-in account's form is gone");
  assert.equal(await page.locator("details.reconnect-account[open]").count(), 0, "no form is left open");
  assert.equal(await resume.evaluate((b) => b.classList.contains("primary")), true);
  const connect = bridge.of("account_connect")[0].args;
  assert.equal(connect.id, "2");
  assert.deepEqual(connect.credentials, { Password: { username: "kim", password: "nieuw-geheim" } });
  assert.equal(typeof connect.attemptId, "string");
  await resume.click();
  await page.getByRole("heading", { name: "Je gegevens worden overgezet" }).waitFor();
  assert.deepEqual(bridge.of("migration_control").map((c) => c.args), [{ id: "7", action: "resume" }]);
});

test("Google sign-in waits for its availability and offers no cancel", async () => {
  const answer = deferred();
  const signIn = deferred();
  const { page, bridge } = await open({
    accounts_list: { ok: [destinationAccount] },
    account_connect: { ok: destinationAccount },
    google_availability: () => answer.promise,
    account_google: () => signIn.promise,
  });
  await chooseDestination(page);
  await page.getByLabel("Voormalige mailserver").selectOption("Gmail");
  await page.getByLabel("E-mailadres").fill("kim@gmail.example");
  const google = page.getByRole("button", { name: "Doorgaan met Google" });
  assert.equal(await google.isDisabled(), true, "disabled before the availability answer");
  await page.waitForFunction(() => document.querySelector("button img")?.complete);
  assert.equal(await google.locator("img").evaluate((i) => i.naturalWidth), 64, "the mark loads under the page's policy");
  assert.equal(await page.getByLabel("Wachtwoord").count(), 0);
  answer.resolve({ ok: { available: true, detail: null } });
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent?.includes("Doorgaan met Google") && !b.disabled));
  await google.click();
  await page.getByText("Ga verder in je browser. Je kunt daar ook annuleren.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Annuleren" }).count(), 0);
  assert.deepEqual(bridge.of("account_google")[0].args, { id: null, email: "kim@gmail.example" });
  signIn.resolve(coreError("Cancelled", "Sign-in was cancelled"));
  await page.locator("form p.error").filter({ hasText: "Sign-in was cancelled" }).waitFor();
});

test("a found IMAP server is sent as found; an edited one only as typed", async () => {
  const found = {
    kind: "Imap",
    settings: {
      kind: "Imap", email: "kim@oud.example", display_name: "kim@oud.example", colour: "#0865b9", sync_window: "All",
      endpoints: { imap_url: "imaps://imap.oud.example:993", imap_host: "imap.oud.example:993", smtp_url: "submissions://smtp.oud.example:465", smtp_host: "smtp.oud.example:465" },
    },
    suggested_username: "kim",
    needs: ["password"],
  };
  const { page, bridge } = await open({
    accounts_list: { ok: [destinationAccount] },
    account_connect: { ok: destinationAccount },
    account_probe_source: { ok: found },
    account_add: coreError("Auth", "Authentication failed"),
  });
  await chooseDestination(page);
  await page.getByLabel("Voormalige mailserver").selectOption("Imap");
  await page.getByLabel("E-mailadres").fill("kim@oud.example");
  await page.getByRole("button", { name: "Serverinstellingen zoeken" }).click();
  await page.getByText("Server gevonden. Controleer of dit je oorspronkelijke server is voordat je aanmeldt.").waitFor();
  assert.equal(await page.getByLabel("IMAP-server").inputValue(), "imap.oud.example:993");
  assert.equal(await page.getByLabel("SMTP-server").inputValue(), "smtp.oud.example:465");
  assert.equal(await page.getByLabel("Gebruikersnaam").inputValue(), "kim");
  assert.deepEqual(bridge.of("account_probe_source")[0].args, { email: "kim@oud.example", kind: "Imap" });
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.locator("form p.error").filter({ hasText: "Authentication failed" }).waitFor();
  await page.getByLabel("IMAP-server").fill("imap2.oud.example");
  assert.equal(await page.getByText("Server gevonden.", { exact: false }).count(), 0, "an edit drops the search result");
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.waitForFunction(() => !document.querySelector("fieldset")?.disabled);
  const [first, second] = bridge.of("account_add").map((c) => c.args.settings.endpoints);
  assert.deepEqual(first, found.settings.endpoints);
  assert.deepEqual(second, { imap_host: "imap2.oud.example", smtp_host: "smtp.oud.example:465" });
});

test("CalDAV sends only its address; the Vadudozid choice finds its server like a destination", async () => {
  let adds = 0;
  const { page, bridge } = await open({
    accounts_list: { ok: [destinationAccount] },
    account_connect: { ok: destinationAccount },
    account_probe: { ok: probeFound("https://jmap.oud.example/.well-known/jmap") },
    account_add: () => (++adds === 1 ? coreError("Auth", "Authentication failed") : { ok: account("2", "Tarvexo", "kim@oud.example") }),
    migration_catalog: { ok: catalog },
  });
  await chooseDestination(page);
  await page.getByLabel("Voormalige mailserver").selectOption("CalDav");
  assert.equal(await page.getByRole("button", { name: "Serverinstellingen zoeken" }).count(), 0, "no search for CalDAV");
  await page.getByLabel("E-mailadres").fill("kim@oud.example");
  await page.getByLabel("CalDAV-adres").fill(" https://dav.oud.example/dav/ ");
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.locator("form p.error").filter({ hasText: "Authentication failed" }).waitFor();
  assert.deepEqual(bridge.of("account_add")[0].args.settings.endpoints, { caldav_url: "https://dav.oud.example/dav/" });

  await page.getByLabel("Voormalige mailserver").selectOption("Vadudozid");
  assert.equal(await page.locator("form p.error").count(), 0, "a new kind clears the error");
  assert.equal(await page.getByLabel("Vadudozid JMAP-adres").count(), 0, "the server is found, not typed");
  assert.equal(await page.getByRole("button", { name: "Serverinstellingen zoeken" }).count(), 0);
  assert.equal(await page.getByText("Vadudozid zoekt de server automatisch op aan de hand van je e-mailadres.").count(), 1);
  await page.getByLabel("E-mailadres").fill(" kim@oud.example ");
  await page.getByLabel("Wachtwoord").fill("geheim");
  await page.getByRole("button", { name: "Aanmelden" }).click();
  await page.getByRole("heading", { name: "Wat wil je meenemen?" }).waitFor();
  assert.deepEqual(bridge.of("account_probe").map((c) => c.args), [{ email: "kim@oud.example" }]);
  const sent = bridge.of("account_add")[1].args;
  assert.equal(sent.destination, false);
  assert.deepEqual(sent.settings, probeFound("https://jmap.oud.example/.well-known/jmap").settings);
});
