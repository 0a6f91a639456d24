// Uses the bindings as the front-end does; a declaration that does not match fails to compile.
import {
  accountAdd,
  accountCancelSetup,
  accountConnect,
  accountGoogle,
  accountProbeSource,
  accountsList,
  exportReport,
  googleAvailability,
  migrationCatalog,
  migrationControl,
  migrationRuns,
  migrationStart,
  migrationStatus,
  type Account,
  type AccountSettings,
  type Catalog,
  type RunView,
  type Selection,
} from "./bindings";

export async function walkThrough(password: string): Promise<string[]> {
  const seen: string[] = [];
  const accounts = await accountsList();
  if (accounts.status === "ok") {
    const first: Account | undefined = accounts.data[0];
    if (first !== undefined) seen.push(first.id, first.email);
  }
  const probe = await accountProbeSource("old@example.test", "Imap");
  if (probe.status === "ok") {
    const settings: AccountSettings = probe.data.settings;
    const host: string | undefined = settings.endpoints["imap_host"];
    seen.push(host ?? "", probe.data.suggested_username ?? "");
    const added = await accountAdd(
      settings,
      { Password: { username: "old", password } },
      false,
      "attempt-0001",
    );
    if (added.status === "error") seen.push(added.error.code, added.error.message);
  }
  const cancelled = await accountCancelSetup("attempt-0001");
  if (cancelled.status === "ok" && cancelled.data) seen.push("cancelled");
  await accountConnect("3", null, null);
  await accountGoogle(null, "someone@example.test");
  const availability = await googleAvailability();
  const detail: string | null = availability.detail;
  seen.push(String(availability.available), detail ?? "");
  const catalog = await migrationCatalog("2", "3");
  if (catalog.status === "ok") {
    const value: Catalog = catalog.data;
    seen.push(...value.collections.map((c) => c.key));
  }
  const selections: Selection[] = [{ key: "mail:inbox", target: null }];
  const started = await migrationStart("2", "3", selections);
  if (started.status === "ok") {
    const view: RunView = started.data;
    const total: number = view.counts.total;
    seen.push(view.id, view.state, String(total));
    await migrationStatus(view.id);
    await migrationControl(view.id, "pause");
    const saved = await exportReport(view.id);
    if (saved.status === "ok") {
      const written: boolean = saved.data;
      seen.push(String(written));
    } else {
      const retryable: boolean = saved.error.retryable;
      seen.push(String(retryable));
    }
  }
  const runs = await migrationRuns();
  if (runs.status === "ok") seen.push(String(runs.data.length));
  return seen;
}
