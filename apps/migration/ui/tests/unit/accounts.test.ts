import { test } from "node:test";
import assert from "node:assert/strict";
import type { Account, AccountSettings } from "../../src/bindings";
import {
  accountLabel,
  busyStatus,
  followUsername,
  manualSettings,
  proposedHosts,
  savedAccounts,
  searchedServer,
  sourceChoices,
  storedUsername,
  upsertAccount,
} from "../../src/logic/accounts";
import { T } from "../../src/texts";

const base = { email: " oud@voorbeeld.nl ", server: " imap.oud.nl ", smtp: " smtp.oud.nl:587 ", allowUnencrypted: false, searchResult: null };

test("hand-entered servers become the endpoints of the kind", () => {
  const cases: [string, Parameters<typeof manualSettings>[0], Record<string, string>][] = [
    ["imap", { ...base, kind: "Imap" }, { imap_host: "imap.oud.nl", smtp_host: "smtp.oud.nl:587" }],
    ["pop3 opted in", { ...base, kind: "Pop3", allowUnencrypted: true }, { pop3_host: "imap.oud.nl", smtp_host: "smtp.oud.nl:587", allow_unencrypted: "true" }],
    ["caldav", { ...base, kind: "CalDav", server: "https://dav.oud.nl/dav/" }, { caldav_url: "https://dav.oud.nl/dav/" }],
    ["ews", { ...base, kind: "ExchangeEws", server: "mail.oud.nl" }, { ews_host: "mail.oud.nl" }],
    ["jmap", { ...base, kind: "Tarvexo", server: "https://jmap.oud.nl/.well-known/jmap" }, { jmap_session_url: "https://jmap.oud.nl/.well-known/jmap" }],
    ["caldav ignores the opt-in", { ...base, kind: "CalDav", allowUnencrypted: true }, { caldav_url: "imap.oud.nl" }],
    // A source without an outgoing server: no SMTP field at all.
    ["imap without smtp", { ...base, kind: "Imap", smtp: "  " }, { imap_host: "imap.oud.nl" }],
    ["pop3 without smtp, opted in", { ...base, kind: "Pop3", smtp: "", allowUnencrypted: true }, { pop3_host: "imap.oud.nl", allow_unencrypted: "true" }],
  ];
  for (const [what, input, endpoints] of cases) {
    const settings = manualSettings(input);
    assert.deepEqual(settings.endpoints, endpoints, what);
    assert.equal(settings.email, "oud@voorbeeld.nl", what);
    assert.equal(settings.display_name, "oud@voorbeeld.nl", what);
    assert.equal(settings.colour, "#0865b9");
    assert.equal(settings.sync_window, "All");
    assert.equal(settings.kind, input.kind);
  }
});

test("a kept search result is sent unchanged", () => {
  const found = { endpoints: { imap_url: "imaps://imap.oud.nl:993", imap_host: "imap.oud.nl:993", smtp_host: "smtp.oud.nl" } } as unknown as AccountSettings;
  const settings = manualSettings({ ...base, kind: "Imap", searchResult: found, allowUnencrypted: true });
  assert.deepEqual(settings.endpoints, found.endpoints);
});

test("the search fills the server field from the endpoint of the kind", () => {
  const endpoints = { imap_host: "i:993", pop3_host: "p", ews_host: "e", jmap_session_url: "https://j/" };
  assert.equal(searchedServer("Imap", endpoints), "i:993");
  assert.equal(searchedServer("Pop3", endpoints), "p");
  assert.equal(searchedServer("ExchangeEws", endpoints), "e");
  assert.equal(searchedServer("Tarvexo", endpoints), "https://j/");
  assert.equal(searchedServer("Imap", {}), "");
});

test("the source list has the eight choices in order", () => {
  assert.deepEqual(sourceChoices.map((c) => [c.value, c.label, c.kind]), [
    ["Vadudozid", "Tarvexo Vadudozid", "Tarvexo"],
    ["Tarvexo", "JMAP", "Tarvexo"],
    ["MicrosoftGraph", "Microsoft 365 / Exchange Online", "MicrosoftGraph"],
    ["ExchangeEws", "Exchange op eigen server (EWS)", "ExchangeEws"],
    ["Imap", "IMAP", "Imap"],
    ["Pop3", "POP3", "Pop3"],
    ["CalDav", "CalDAV", "CalDav"],
    ["Gmail", "Google / Gmail", "Gmail"],
  ]);
});

const account = (id: string, kind: Account["kind"], email: string) => ({ id, kind, email }) as unknown as Account;

test("saved accounts leave out the destination and keep only Tarvexo ones for a destination", () => {
  const list = [account("1", "Tarvexo", "a@x"), account("2", "Imap", "b@x"), account("3", "Tarvexo", "c@x")];
  assert.deepEqual(savedAccounts(list, null, true).map((a) => a.id), ["1", "3"]);
  assert.deepEqual(savedAccounts(list, "1", false).map((a) => a.id), ["2", "3"]);
});

test("a saved account signs in again from its own user name and shows a refused sign-in", () => {
  const kept = { ...account("1", "Tarvexo", "bob@x"), username: "bob", status: "AuthRequired" } as Account;
  const older = { ...account("2", "Imap", "b@x"), username: null, status: "Connected" } as Account;
  assert.equal(storedUsername(kept), "bob");
  assert.equal(storedUsername(older), "b@x", "an account stored before the user name was kept");
  assert.equal(accountLabel(kept), "bob@x (aanmelding geweigerd)");
  for (const status of ["Connected", "Offline", { Error: "x" }] as Account["status"][]) {
    assert.equal(accountLabel({ ...older, status }), "b@x", JSON.stringify(status));
  }
});

test("an account that comes back replaces its entry or is appended", () => {
  const list = [account("1", "Tarvexo", "a@x"), account("2", "Imap", "b@x")];
  const renamed = account("2", "Imap", "b2@x");
  assert.deepEqual(upsertAccount(list, renamed).map((a) => a.email), ["a@x", "b2@x"]);
  assert.deepEqual(upsertAccount(list, account("9", "Pop3", "z@x")).map((a) => a.id), ["1", "2", "9"]);
  assert.equal(list[1]!.email, "b@x", "the old list is not changed");
});

test("proposed hosts come from every server endpoint, once each", () => {
  const settings = {
    endpoints: {
      jmap_session_url: "https://Mail.Elders.example:8443/.well-known/jmap",
      imap_host: "mail.elders.example:993",
      smtp_host: "[2001:db8::1]:587",
      allow_unencrypted: "true",
    },
  } as unknown as AccountSettings;
  assert.deepEqual(proposedHosts(settings), ["mail.elders.example", "[2001:db8::1]"]);
});

test("the status line while busy", () => {
  const cases: [Parameters<typeof busyStatus>[0], string][] = [
    [{ saving: true, kind: "Gmail", destination: true, manual: false, reconnect: false }, T.form.statusSaving],
    [{ saving: false, kind: "MicrosoftGraph", destination: false, manual: false, reconnect: false }, T.form.statusBrowser],
    [{ saving: false, kind: "Tarvexo", destination: true, manual: false, reconnect: false }, T.form.statusProbing],
    [{ saving: false, kind: "Tarvexo", destination: true, manual: true, reconnect: false }, T.form.statusChecking],
    [{ saving: false, kind: "Tarvexo", destination: true, manual: false, reconnect: true }, T.form.statusChecking],
    [{ saving: false, kind: "Imap", destination: false, manual: false, reconnect: false }, T.form.statusChecking],
  ];
  for (const [inputs, text] of cases) assert.equal(busyStatus(inputs), text, JSON.stringify(inputs));
});

test("the username follows the e-mail until it was edited", () => {
  assert.equal(followUsername("", "", "a@x"), "a@x");
  assert.equal(followUsername("a@x", "a@x", "ab@x"), "ab@x");
  assert.equal(followUsername("beheer", "a@x", "ab@x"), "beheer");
});
