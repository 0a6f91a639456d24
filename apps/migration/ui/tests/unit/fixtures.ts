// Small builders of back-end records for the tests.
import type { Catalog, Counts, RetryInfo, RunView } from "../../src/bindings";

export function counts(part: Partial<Counts> = {}): Counts {
  return { total: 0, verified: 0, already_present: 0, failed: 0, bytes: 0, attachments: 0, ...part };
}

export function runView(part: Partial<RunView> = {}): RunView {
  const c = part.counts ?? counts();
  return {
    id: "7",
    source: "2",
    target: "1",
    state: "running",
    phase: "copy",
    source_email: "oud@voorbeeld.nl",
    target_email: "nieuw@jouwbedrijf.nl",
    created_at: 1_765_800_000,
    finished_at: null,
    retry_at: null,
    detail: null,
    retry_info: null,
    current_collection: null,
    inventory_complete: true,
    kinds: ["mail", "calendar", "contacts", "tasks"].map((kind) => ({
      kind: kind as RunView["kinds"][number]["kind"],
      counts: kind === "mail" ? c : counts(),
    })),
    collections_done: 0,
    collections_total: 0,
    activity: null,
    rounds: null,
    transfer: null,
    ...part,
    counts: c,
  };
}

export function retryInfo(part: Partial<RetryInfo> = {}): RetryInfo {
  return {
    side: "source",
    operation: "read",
    server: null,
    http_status: null,
    reason: "connection",
    delay_seconds: 30,
    server_delay: false,
    ...part,
  };
}

const ref = (account: string, id: string) => ({ account_id: account, remote_id: id, remote_rev: null });

export function catalog(
  collections: [kind: string, key: string, name: string][],
  destinations: [kind: string, id: string, name: string][],
  unavailable: [kind: string, id: string, name: string, reason: string][] = [],
): Catalog {
  return {
    collections: collections.map(([kind, key, name]) => ({
      key,
      kind,
      remote: ref("2", `src-${key}`),
      name,
      folder: null,
      target: null,
    })),
    destinations: destinations.map(([kind, id, name]) => ({ kind, remote: ref("1", id), name })),
    unavailable: unavailable.map(([kind, id, name, reason]) => ({ kind, remote: ref("2", id), name, reason })),
  } as unknown as Catalog;
}
