// Back-end answers in the dispatch's JSON forms (member order as the back-end writes them).
export const counts = (part = {}) => ({
  total: 0, verified: 0, already_present: 0, failed: 0, bytes: 0, attachments: 0, ...part,
});

export function runView(part = {}) {
  const c = counts(part.counts);
  const kinds = ["mail", "calendar", "contacts", "tasks"].map((kind) => ({
    kind,
    counts: kind === "mail" ? c : counts(),
  }));
  return {
    id: "7", source: "2", target: "1", state: "running", phase: "copy",
    source_email: "kim@oud.example", target_email: "erin@nieuw.example",
    created_at: 1765790000, finished_at: null, retry_at: null, detail: null, retry_info: null,
    current_collection: null, inventory_complete: true, counts: c, kinds,
    collections_done: 3, collections_total: 3, activity: null, rounds: null, transfer: null,
    ...part,
    ...(part.counts ? { counts: c, kinds } : {}),
  };
}

export function account(id, kind, email) {
  return {
    id, kind, display_name: email, email, username: null, colour: "#0865b9", order: Number(id),
    sync_window: "All", capabilities: { mail: true, calendars: true, contacts: true, tasks: true },
    identities: [], credential_ref: `quillmere:${id}`, oauth: null, status: "Connected",
  };
}

export const destinationAccount = account("1", "Tarvexo", "erin@nieuw.example");

export const ref = (account_id, remote_id) => ({ account_id, remote_id, remote_rev: null });

export const catalog = {
  collections: [
    { key: "m1", kind: "mail", remote: ref("2", "INBOX"), name: "INBOX", folder: null, target: null },
    { key: "m2", kind: "mail", remote: ref("2", "Archief/2024"), name: "Archief/2024", folder: null, target: null },
    { key: "c1", kind: "calendar", remote: ref("2", "werk"), name: "Werk", folder: null, target: null },
  ],
  destinations: [{ kind: "calendar", remote: ref("1", "Default"), name: "Agenda" }],
  unavailable: [],
};

export const probeFound = (url, needs = ["password"]) => ({
  kind: "Tarvexo",
  settings: {
    kind: "Tarvexo", email: "erin@nieuw.example", display_name: "erin@nieuw.example",
    colour: "#0865b9", sync_window: "All", endpoints: { jmap_session_url: url },
  },
  suggested_username: "erin@nieuw.example",
  needs,
});

export const coreError = (code, message, retryable = false) => ({ error: { code, message, retryable } });

export const available = { ok: { available: true, detail: null } };
export const unavailable = { ok: { available: false, detail: null } };
