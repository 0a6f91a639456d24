// The application layer over the generated bindings: each operation answers the envelope's data
// or throws its error; the probes give up after 15 s.
import * as b from "./bindings";
import type {
  Account,
  AccountKind,
  AccountSettings,
  Catalog,
  Credentials,
  ProbeResult,
  Report,
  RunView,
  Selection,
} from "./bindings";
import { T } from "./texts";

export const probeLimitMs = 15_000;

async function data<V>(call: Promise<b.Result<V, b.CoreError>>): Promise<V> {
  const result = await call;
  if (result.status === "ok") return result.data;
  throw result.error;
}

export function withLimit<V>(call: Promise<V>, ms: number, text: string): Promise<V> {
  return new Promise<V>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(text)), ms);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export const api = {
  accounts: (): Promise<Account[]> => data(b.accountsList()),
  probe: (email: string): Promise<ProbeResult> =>
    withLimit(data(b.accountProbe(email)), probeLimitMs, T.probeTimeout),
  probeSource: (email: string, kind: AccountKind): Promise<ProbeResult> =>
    withLimit(data(b.accountProbeSource(email, kind)), probeLimitMs, T.probeTimeout),
  add: (
    settings: AccountSettings,
    credentials: Credentials,
    destination: boolean,
    attemptId: string | null,
  ): Promise<Account> => data(b.accountAdd(settings, credentials, destination, attemptId)),
  connect: (
    id: string,
    credentials: Credentials | null = null,
    attemptId: string | null = null,
  ): Promise<Account> => data(b.accountConnect(id, credentials, attemptId)),
  cancelSetup: (attemptId: string): Promise<boolean> => data(b.accountCancelSetup(attemptId)),
  googleAvailability: () => b.googleAvailability(),
  google: (id: string | null, email: string | null): Promise<Account> =>
    data(b.accountGoogle(id, email)),
  microsoftAvailability: () => b.microsoftAvailability(),
  microsoft: (id: string | null, email: string | null): Promise<Account> =>
    data(b.accountMicrosoft(id, email)),
  catalog: (source: string, target: string): Promise<Catalog> =>
    data(b.migrationCatalog(source, target)),
  start: (source: string, target: string, selections: Selection[]): Promise<RunView> =>
    data(b.migrationStart(source, target, selections)),
  runs: (): Promise<RunView[]> => data(b.migrationRuns()),
  status: (id: string): Promise<RunView> => data(b.migrationStatus(id)),
  control: (id: string, action: string): Promise<RunView> =>
    data(b.migrationControl(id, action)),
  report: (id: string): Promise<Report> => data(b.migrationReport(id)),
  exportReport: (id: string): Promise<boolean> => data(b.exportReport(id)),
};

export type Api = typeof api;
