import { test } from "node:test";
import assert from "node:assert/strict";
import type { RunState } from "../../src/bindings";
import {
  activityText,
  currentStep,
  emptyTableText,
  isFinished,
  pauseTexts,
  percentage,
  progressTexts,
  runButtons,
  runHeading,
  runIcon,
  runIntro,
  roundsText,
  transferText,
} from "../../src/logic/run";
import { T } from "../../src/texts";
import type { RunView } from "../../src/bindings";
import { counts, retryInfo, runView } from "./fixtures";

test("the step follows from the state and is never stored", () => {
  const some = {};
  const cases: [string, Parameters<typeof currentStep>[0], number][] = [
    ["nothing chosen", { run: null, catalog: null, destination: null }, 0],
    ["destination chosen", { run: null, catalog: null, destination: some }, 1],
    ["catalog loaded", { run: null, catalog: some, destination: some }, 2],
    ["running run", { run: { state: "running" }, catalog: some, destination: some }, 3],
    ["waiting run", { run: { state: "waiting" }, catalog: null, destination: null }, 3],
    ["paused run", { run: { state: "paused" }, catalog: null, destination: null }, 3],
    ["completed", { run: { state: "completed" }, catalog: null, destination: null }, 4],
    ["with errors", { run: { state: "completed_with_errors" }, catalog: null, destination: null }, 4],
    ["cancelled", { run: { state: "cancelled" }, catalog: null, destination: null }, 4],
  ];
  for (const [what, inputs, step] of cases) assert.equal(currentStep(inputs), step, what);
});

test("a run is finished exactly in the states the back-end lists as finished", () => {
  // Every state must be named here: a state the back-end adds fails to compile until it is.
  const finished: Record<RunState, boolean> = {
    running: false,
    waiting: false,
    paused: false,
    auth_required: false,
    completed: true,
    completed_with_errors: true,
    cancelled: true,
  };
  for (const [state, expected] of Object.entries(finished) as [RunState, boolean][]) {
    assert.equal(isFinished(state), expected, state);
  }
});

test("percentage is floored and 100 only for a completed empty run", () => {
  const cases: [RunState, number, number, number][] = [
    ["running", 1234, 5000, 24],
    ["running", 4999, 5000, 99],
    ["completed", 5000, 5000, 100],
    ["completed", 0, 0, 100],
    ["completed_with_errors", 0, 0, 0],
    ["cancelled", 0, 0, 0],
    ["running", 0, 0, 0],
  ];
  for (const [state, verified, total, expected] of cases) {
    assert.equal(percentage(runView({ state, counts: counts({ verified, total }) })), expected,
      `${state} ${verified}/${total}`);
  }
});

test("the position counts every settled item once: verified, already present among them, failed", () => {
  const cases: [string, Parameters<typeof counts>[0], number][] = [
    ["verified only", { total: 200, verified: 50 }, 25],
    ["already present is part of verified", { total: 200, verified: 50, already_present: 50 }, 25],
    ["failed items are settled too", { total: 200, verified: 50, failed: 50 }, 50],
    ["all failed", { total: 10, failed: 10 }, 100],
  ];
  for (const [what, part, expected] of cases) {
    assert.equal(percentage(runView({ counts: counts(part) })), expected, what);
  }
});

test("progress captions and bar by inventory and finality", () => {
  const big = counts({ verified: 1234, total: 5000 });
  const copying = progressTexts(runView({ counts: big }));
  assert.deepEqual(copying, {
    left: "1.234 van 5.000 gecontroleerd",
    right: "24%",
    bar: "verified",
    value: 24,
    incompleteNotice: false,
  });
  const inventory = progressTexts(
    runView({ inventory_complete: false, counts: counts({ total: 12345 }), collections_done: 3, collections_total: 12 }),
  );
  assert.deepEqual(inventory, {
    left: "12.345 onderdelen gevonden",
    right: "3 van 12 collecties gelezen",
    bar: "inventory",
    value: null,
    incompleteNotice: false,
  });
  // A held listing's bar stands still where the listing stopped; a held copy's at its position.
  for (const state of ["paused", "waiting", "auth_required"] as RunState[]) {
    const held = progressTexts(
      runView({ state, inventory_complete: false, collections_done: 3, collections_total: 12 }),
    );
    assert.equal(held.bar, "inventory", state);
    assert.equal(held.value, 25, state);
    assert.equal(progressTexts(runView({ state, counts: big })).value, 24, state);
  }
  const stopped = progressTexts(runView({ state: "cancelled", inventory_complete: false }));
  assert.equal(stopped.bar, "none");
  assert.equal(stopped.incompleteNotice, true);
  const done = progressTexts(runView({ state: "completed", counts: counts() }));
  assert.equal(done.bar, "verified");
  assert.equal(done.right, "100%");
});

test("the activity line says what the run checks, only while it runs", () => {
  const cases: [string, Partial<RunView>, string | null][] = [
    ["none", {}, null],
    [
      "checking after an interruption",
      { activity: { kind: "checking", done: 0, total: 1250 } },
      "Controleren wat vóór de onderbreking al is aangekomen: 1.250 berichten",
    ],
    [
      "one message uncertain",
      { activity: { kind: "checking", done: 0, total: 1 } },
      "Controleren wat vóór de onderbreking al is aangekomen: 1 bericht",
    ],
    [
      "checking, some found",
      { activity: { kind: "checking", done: 7, total: 50 } },
      "Controleren wat vóór de onderbreking al is aangekomen: 7 van 50 berichten",
    ],
    [
      "a group read back",
      { activity: { kind: "verifying", done: 0, total: 50 } },
      "Controleren: 0 van 50 berichten in deze groep",
    ],
    [
      "a group read back, partly",
      { activity: { kind: "verifying", done: 1234, total: 5000 } },
      "Controleren: 1.234 van 5.000 berichten in deze groep",
    ],
    [
      "a later run, found present of those looked at",
      { activity: { kind: "present", done: 1199, total: 1200 } },
      "Controleren wat een eerdere migratie al heeft overgezet: 1.199 van 1.200 berichten aanwezig",
    ],
    [
      "a later run, the first copy",
      { activity: { kind: "present", done: 1, total: 1 } },
      "Controleren wat een eerdere migratie al heeft overgezet: 1 van 1 bericht aanwezig",
    ],
    ["paused", { state: "paused", activity: { kind: "checking", done: 0, total: 12 } }, null],
    ["waiting", { state: "waiting", activity: { kind: "verifying", done: 3, total: 12 } }, null],
  ];
  for (const [what, part, expected] of cases) assert.equal(activityText(runView(part)), expected, what);
});

test("heading, introduction and icon by state", () => {
  const cases: [RunState, boolean, string, string, string][] = [
    ["completed", true, T.run.headings.completed!, T.run.intros.completed!, "success"],
    ["completed_with_errors", true, "Migratie afgerond met aandachtspunten", T.run.intros.completed_with_errors!, "attention"],
    ["cancelled", false, "Migratie gestopt", T.run.intros.cancelled!, "still"],
    ["paused", true, "Migratie gepauzeerd", T.run.intros.paused!, "still"],
    ["paused", false, "Migratie gepauzeerd", T.run.intros.paused!, "still"],
    ["auth_required", false, "Meld je opnieuw aan", T.run.intros.auth_required!, "attention"],
    ["auth_required", true, "Meld je opnieuw aan", T.run.intros.auth_required!, "attention"],
    ["waiting", true, "Wachten tot we verder kunnen", T.run.intros.waiting!, "clock"],
    ["waiting", false, "Wachten tot we verder kunnen", T.run.intros.waiting!, "clock"],
    ["running", true, "Je gegevens worden overgezet", T.run.introCopying, "spinner"],
    ["running", false, "Je bronaccount wordt geïnventariseerd", T.run.introInventory, "spinner"],
  ];
  for (const [state, complete, heading, intro, icon] of cases) {
    const run = runView({ state, inventory_complete: complete });
    assert.equal(runHeading(run), heading, state);
    assert.equal(runIntro(run), intro, state);
    assert.equal(runIcon(state), icon, state);
  }
  // Each held state reads its own words, none of them the listing's or the copy's.
  const held = (["paused", "auth_required", "waiting"] as RunState[]).map((state) =>
    runIntro(runView({ state })),
  );
  assert.equal(new Set([...held, T.run.introCopying, T.run.introInventory]).size, 5);
});

test("the rounds' line shows while they go on, beside the copy", () => {
  const rounds = { round: 2, read: 5, folders: 26 };
  assert.equal(
    roundsText(runView({ rounds })),
    "Verplaatste berichten zoeken: ronde 2, 5 van 26 mappen opnieuw gelezen",
  );
  assert.equal(roundsText(runView({ state: "paused", rounds })), T.run.rounds(2, 5, 26));
  assert.equal(roundsText(runView({ rounds: null })), null);
  assert.equal(roundsText(runView({ state: "cancelled", rounds })), null);
});

test("the transfer line gives the bytes moved and their rate, only while bytes move in a run", () => {
  const transfer = { bytes: 4_404_019, rate: 1_000_000 };
  const cases: [string, Partial<RunView>, string | null][] = [
    ["a large message on a slow line", { transfer }, "4,2 MB verstuurd en ontvangen · 976,6 KB/s"],
    ["a stalled line", { transfer: { bytes: 2048, rate: 0 } }, "2 KB verstuurd en ontvangen · 0 B/s"],
    ["nothing moved yet", { transfer: { bytes: 0, rate: 0 } }, null],
    ["an older back-end", { transfer: null }, null],
    ["paused", { state: "paused", transfer }, null],
    ["waiting", { state: "waiting", transfer }, null],
  ];
  for (const [what, part, expected] of cases) assert.equal(transferText(runView(part)), expected, what);
});

test("buttons appear in their fixed order by state and failed items", () => {
  const cases: [RunState, number, string[]][] = [
    ["running", 0, ["pause", "cancel"]],
    ["running", 2, ["pause", "cancel", "retry_failed"]],
    ["waiting", 1, ["pause", "cancel", "retry_failed"]],
    ["paused", 1, ["resume", "cancel", "retry_failed"]],
    ["auth_required", 3, ["reconnect", "cancel"]],
    ["completed", 0, ["save_report", "new_migration"]],
    ["completed_with_errors", 4, ["retry_failed", "save_report", "new_migration"]],
    ["cancelled", 4, ["save_report", "new_migration"]],
  ];
  for (const [state, failed, buttons] of cases) {
    assert.deepEqual(runButtons(runView({ state, counts: counts({ failed, total: 9 }) })), buttons,
      `${state} failed=${failed}`);
  }
});

test("the empty table row tells why there are no items", () => {
  assert.equal(emptyTableText(runView({ state: "completed" })), "Geen onderdelen gevonden in de geselecteerde collecties.");
  assert.equal(emptyTableText(runView({ state: "cancelled", inventory_complete: false })), "Gestopt voordat onderdelen zijn gevonden.");
  assert.equal(emptyTableText(runView({ inventory_complete: false })), "Aantallen verschijnen tijdens het inventariseren.");
});

test("pause block headlines name the server by side and reason", () => {
  const cases: [Parameters<typeof retryInfo>[0], string][] = [
    [{ reason: "upload_quota", side: "destination" }, "De bestemmingsserver heeft de tijdelijke uploadlimiet bereikt."],
    [{ reason: "daily_quota", server: "gmail.googleapis.com" }, "De bronserver (gmail.googleapis.com) heeft het dagelijkse quotum van dit account bereikt."],
    [{ reason: "rate_limit", side: "source", server: "imap.oud.nl" }, "De bronserver (imap.oud.nl) beperkt tijdelijk het aantal aanvragen."],
    [{ reason: "unavailable", side: "destination", server: "jmap.nieuw.nl" }, "De bestemmingsserver (jmap.nieuw.nl) is tijdelijk niet beschikbaar."],
    [{ reason: "server_busy" }, "De bronserver vraagt om een pauze."],
    [{ reason: "connection" }, "De bronserver kon niet worden bereikt."],
    [{ reason: "authentication", side: "destination" }, "De bestemmingsserver weigert op dit moment de aanmelding."],
    [{ reason: "something_new", side: "destination" }, "De bestemmingsserver kon niet worden bereikt."],
  ];
  for (const [info, headline] of cases) {
    assert.equal(pauseTexts(runView({ state: "waiting", retry_info: retryInfo(info) })).headline, headline);
  }
});

test("pause block details and lines", () => {
  const quota = pauseTexts(
    runView({
      state: "waiting",
      retry_at: Date.UTC(2026, 11, 15, 14, 3, 9) / 1000,
      retry_info: retryInfo({
        reason: "upload_quota",
        side: "destination",
        operation: "import",
        http_status: 429,
        delay_seconds: 3600,
        server_delay: true,
      }),
    }),
  );
  assert.equal(quota.uploadQuota, true);
  assert.equal(quota.line, "Volgende automatische poging: 15 dec, 14:03:09. Je voortgang is bewaard.");
  const daily = pauseTexts(
    runView({
      state: "waiting",
      retry_at: Date.UTC(2026, 11, 16, 8, 0, 1) / 1000,
      retry_info: retryInfo({ reason: "daily_quota", http_status: 403, delay_seconds: 53_600 }),
    }),
  );
  assert.equal(daily.line, "Het dagelijkse quotum wordt opnieuw ingesteld om 16 dec, 08:00:01; dan gaat de migratie verder. Je voortgang is bewaard.");
  assert.deepEqual(quota.details, [
    { term: "Server", value: "Bestemming (hostnaam niet beschikbaar)" },
    { term: "Bewerking", value: "Kopiëren: gegevens overzetten" },
    { term: "Antwoord", value: "HTTP 429" },
    { term: "Wachttijd", value: "3.600 seconden, opgegeven door de server" },
  ]);

  const plain = pauseTexts(
    runView({
      state: "waiting",
      retry_info: retryInfo({ server: "imap.oud.nl", operation: "something_new", http_status: 0 }),
    }),
  );
  assert.equal(plain.uploadQuota, false);
  assert.equal(plain.line, "Je voortgang is bewaard.");
  assert.deepEqual(plain.details, [
    { term: "Server", value: "Bron: imap.oud.nl" },
    { term: "Bewerking", value: "Verbinding maken" },
    { term: "Wachttijd", value: "30 seconden, automatisch ingepland door de app" },
  ]);

  // A sign-in the server refuses for now waits in signing in, whatever step asked for it, and
  // the block carries the server's own words.
  const signIn = pauseTexts(
    runView({
      state: "waiting",
      detail: "NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded",
      retry_info: retryInfo({ reason: "authentication", operation: "folder_mapping", server: "imap.oud.nl" }),
    }),
  );
  assert.equal(signIn.headline, "De bronserver (imap.oud.nl) weigert op dit moment de aanmelding.");
  assert.deepEqual(signIn.details, [
    { term: "Server", value: "Bron: imap.oud.nl" },
    { term: "Bewerking", value: "Aanmelden" },
    { term: "Wachttijd", value: "30 seconden, automatisch ingepland door de app" },
    { term: "Melding", value: "NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded" },
  ]);

  const none = pauseTexts(runView({ state: "waiting" }));
  assert.equal(none.headline, "De verbinding wordt automatisch opnieuw geprobeerd.");
  assert.equal(none.details, null);
});

test("every step of the engine has its own text", () => {
  const operations: [string, string][] = [
    ["inventory", "Mappen lezen"],
    ["folder_mapping", "Kopiëren: mappen voorbereiden"],
    ["read", "Kopiëren: brongegevens ophalen"],
    ["import", "Kopiëren: gegevens overzetten"],
    ["verify", "Kopiëren: bestemming controleren"],
    ["membership", "Kopiëren: doelmappen controleren"],
    ["repair", "Kopiëren: eerder geïmporteerde afspraak herstellen"],
  ];
  for (const [operation, text] of operations) {
    const details = pauseTexts(runView({ state: "waiting", retry_info: retryInfo({ operation }) })).details;
    assert.equal(details?.[1]?.value, text, operation);
  }
});
