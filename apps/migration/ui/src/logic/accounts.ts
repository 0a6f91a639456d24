// The account form's pure rules: choices, server fields, endpoints and the saved-account list.
import type { Account, AccountKind, AccountSettings, Credentials } from "../bindings";
import { T } from "../texts";

export type SourceChoice = "Vadudozid" | AccountKind;

export const sourceChoices: { value: SourceChoice; label: string; kind: AccountKind }[] = [
  { value: "Vadudozid", label: "Tarvexo Vadudozid", kind: "Tarvexo" },
  { value: "Tarvexo", label: "JMAP", kind: "Tarvexo" },
  { value: "MicrosoftGraph", label: "Microsoft 365 / Exchange Online", kind: "MicrosoftGraph" },
  { value: "ExchangeEws", label: "Exchange op eigen server (EWS)", kind: "ExchangeEws" },
  { value: "Imap", label: "IMAP", kind: "Imap" },
  { value: "Pop3", label: "POP3", kind: "Pop3" },
  { value: "CalDav", label: "CalDAV", kind: "CalDav" },
  { value: "Gmail", label: "Google / Gmail", kind: "Gmail" },
];

export interface ServerField {
  label: string;
  placeholder: string;
  key: string;
}

const serverFields: Partial<Record<AccountKind, ServerField>> = {
  ExchangeEws: { label: "Exchange-server", placeholder: "mail.voorbeeld.nl", key: "ews_host" },
  Imap: { label: "IMAP-server", placeholder: "imap.voorbeeld.nl", key: "imap_host" },
  Pop3: { label: "POP3-server", placeholder: "pop.voorbeeld.nl", key: "pop3_host" },
  CalDav: {
    label: "CalDAV-adres",
    placeholder: "https://agenda.voorbeeld.nl/dav/",
    key: "caldav_url",
  },
  Tarvexo: {
    label: "Vadudozid JMAP-adres",
    placeholder: "https://mail.jouwbedrijf.nl/.well-known/jmap",
    key: "jmap_session_url",
  },
};

export function serverField(kind: AccountKind): ServerField | undefined {
  return serverFields[kind];
}

export const isBrowserKind = (kind: AccountKind | null): boolean =>
  kind === "Gmail" || kind === "MicrosoftGraph";

export const hasSmtp = (kind: AccountKind | null): boolean => kind === "Imap" || kind === "Pop3";

export const offersSearch = (kind: AccountKind | null, vadudozid: boolean): boolean =>
  !vadudozid &&
  (kind === "Tarvexo" || kind === "ExchangeEws" || kind === "Imap" || kind === "Pop3");

// The endpoint of the kind that the server search fills into the server field.
export function searchedServer(kind: AccountKind, endpoints: Record<string, string>): string {
  const key =
    kind === "Imap"
      ? "imap_host"
      : kind === "Pop3"
        ? "pop3_host"
        : kind === "ExchangeEws"
          ? "ews_host"
          : "jmap_session_url";
  return endpoints[key] ?? "";
}

export interface ManualInput {
  kind: AccountKind;
  email: string;
  server: string;
  smtp: string;
  allowUnencrypted: boolean;
  searchResult: AccountSettings | null;
}

export function manualSettings(input: ManualInput): AccountSettings {
  const email = input.email.trim();
  let endpoints: Record<string, string>;
  if (input.searchResult) {
    endpoints = input.searchResult.endpoints;
  } else {
    endpoints = {};
    const field = serverField(input.kind);
    if (field) endpoints[field.key] = input.server.trim();
    if (hasSmtp(input.kind)) {
      // A source without an outgoing server sends no SMTP field at all.
      const smtp = input.smtp.trim();
      if (smtp !== "") endpoints["smtp_host"] = smtp;
      if (input.allowUnencrypted) endpoints["allow_unencrypted"] = "true";
    }
  }
  return {
    kind: input.kind,
    email,
    display_name: email,
    colour: "#0865b9",
    sync_window: "All",
    endpoints,
  } as AccountSettings;
}

export function passwordCredentials(username: string, password: string): Credentials {
  return { Password: { username: username.trim(), password } };
}

// The saved-account list: every known account but the one left out, only Tarvexo ones for a
// destination.
export function savedAccounts(
  accounts: Account[],
  leaveOut: string | null,
  destination: boolean,
): Account[] {
  return accounts.filter(
    (a) => a.id !== leaveOut && (!destination || a.kind === "Tarvexo"),
  );
}

const signInRefused = (account: Account): boolean => account.status === "AuthRequired";

// How the lists name an account: its address, and whether its server refused the sign-in.
export const accountLabel = (account: Account): string =>
  signInRefused(account) ? T.form.savedRefused(account.email) : account.email;

// The user name a new sign-in of a stored account starts from: the one it signed in with, or
// its address for accounts stored before the user name was kept.
export const storedUsername = (account: Account): string => account.username ?? account.email;

export function upsertAccount(accounts: Account[], account: Account): Account[] {
  const index = accounts.findIndex((a) => a.id === account.id);
  if (index < 0) return [...accounts, account];
  const next = accounts.slice();
  next[index] = account;
  return next;
}

function hostOf(value: string): string | null {
  const text = value.trim();
  if (text === "") return null;
  try {
    if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) return new URL(text).hostname.toLowerCase();
  } catch {
    return null;
  }
  // "host", "host:port" or "[v6]:port"
  const bracket = /^\[([^\]]+)\]/.exec(text);
  if (bracket) return `[${bracket[1]!.toLowerCase()}]`;
  return text.split(":")[0]!.toLowerCase();
}

// The server hosts a probe proposes, for the question whether the user trusts them.
export function proposedHosts(settings: AccountSettings): string[] {
  const hosts: string[] = [];
  for (const [key, value] of Object.entries(settings.endpoints)) {
    if (!key.endsWith("_url") && !key.endsWith("_host")) continue;
    const host = hostOf(value);
    if (host && !hosts.includes(host)) hosts.push(host);
  }
  return hosts;
}

export const needsConfirmation = (needs: readonly string[]): boolean =>
  needs.includes("server_confirmation");

export interface StatusInputs {
  saving: boolean;
  kind: AccountKind | null;
  destination: boolean;
  manual: boolean;
  reconnect: boolean;
}

export function busyStatus(s: StatusInputs): string {
  if (s.saving) return T.form.statusSaving;
  if (isBrowserKind(s.kind)) return T.form.statusBrowser;
  if (s.destination && !s.manual && !s.reconnect) return T.form.statusProbing;
  return T.form.statusChecking;
}

// The username follows the e-mail while it was empty or equal to the old e-mail.
export function followUsername(username: string, oldEmail: string, newEmail: string): string {
  return username === "" || username === oldEmail ? newEmail : username;
}
