// What the run screen derives from one RunView: step, percentage, texts and buttons.
import { finishedRunStates, type RetryInfo, type RunState, type RunView } from "../bindings";
import { T } from "../texts";
import { formatCount, formatRetryTime, formatSize } from "./format";

// The back-end's table of run states says which ones are finished.
export function isFinished(state: RunState): boolean {
  return finishedRunStates.includes(state);
}

export interface StepInputs {
  run: { state: RunState } | null;
  catalog: unknown | null;
  destination: unknown | null;
}

export function currentStep({ run, catalog, destination }: StepInputs): number {
  if (run) return isFinished(run.state) ? 4 : 3;
  if (catalog) return 2;
  if (destination) return 1;
  return 0;
}

// The share of the items found that the copy has settled: verified (those already present
// among them) or failed.
export function percentage(run: Pick<RunView, "state" | "counts">): number {
  const { total, verified, failed } = run.counts;
  if (total !== 0) return Math.min(100, Math.floor(((verified + failed) * 100) / total));
  return run.state === "completed" ? 100 : 0;
}

export function runHeading(run: Pick<RunView, "state" | "inventory_complete">): string {
  const fixed = T.run.headings[run.state];
  if (fixed) return fixed;
  return run.inventory_complete ? T.run.headingCopying : T.run.headingInventory;
}

export function runIntro(run: Pick<RunView, "state" | "inventory_complete">): string {
  const fixed = T.run.intros[run.state];
  if (fixed) return fixed;
  return run.inventory_complete ? T.run.introCopying : T.run.introInventory;
}

export type RunIcon = "clock" | "success" | "attention" | "spinner" | "still";

export function runIcon(state: RunState): RunIcon {
  if (state === "waiting") return "clock";
  if (state === "completed") return "success";
  if (state === "completed_with_errors" || state === "auth_required") return "attention";
  return state === "running" ? "spinner" : "still";
}

export type RunButton =
  | "pause"
  | "resume"
  | "reconnect"
  | "cancel"
  | "retry_failed"
  | "save_report"
  | "new_migration";

// The states the table lets retry_failed act in.
const retryableStates: readonly RunState[] = ["completed_with_errors", "paused", "waiting", "running"];

// The control buttons in their fixed order, each only while its condition holds.
export function runButtons(run: Pick<RunView, "state" | "counts">): RunButton[] {
  const { state } = run;
  const final = isFinished(state);
  const out: RunButton[] = [];
  if (state === "running" || state === "waiting") out.push("pause");
  if (state === "paused") out.push("resume");
  if (state === "auth_required") out.push("reconnect");
  if (!final) out.push("cancel");
  if (run.counts.failed > 0 && retryableStates.includes(state)) out.push("retry_failed");
  if (final) out.push("save_report", "new_migration");
  return out;
}

export interface ProgressTexts {
  left: string;
  right: string;
  bar: "verified" | "inventory" | "none";
  // The bar's position; none for a bar that moves by itself (a listing under way).
  value: number | null;
  incompleteNotice: boolean;
}

export function progressTexts(
  run: Pick<
    RunView,
    "state" | "counts" | "inventory_complete" | "collections_done" | "collections_total"
  >,
): ProgressTexts {
  const final = isFinished(run.state);
  const complete = run.inventory_complete;
  return {
    left: complete
      ? T.run.verifiedOf(formatCount(run.counts.verified), formatCount(run.counts.total))
      : T.run.found(formatCount(run.counts.total)),
    right: complete
      ? T.run.percent(percentage(run))
      : T.run.collectionsRead(run.collections_done, run.collections_total),
    bar: !final || complete ? (complete ? "verified" : "inventory") : "none",
    // A listing that does not go on now stands still at the collections read.
    value: complete
      ? percentage(run)
      : run.state === "running"
        ? null
        : run.collections_total === 0
          ? 0
          : Math.floor((run.collections_done * 100) / run.collections_total),
    incompleteNotice: final && !complete,
  };
}

// The line of the rounds that read the listed folders again; none once they ended.
export function roundsText(run: Pick<RunView, "state" | "rounds">): string | null {
  const r = run.rounds;
  if (!r || isFinished(run.state)) return null;
  return T.run.rounds(r.round, r.read, r.folders);
}

function messages(total: number): string {
  return T.run.messages(formatCount(total), total === 1);
}

// The line for what the run does between two saved steps; none unless it is running.
export function activityText(run: Pick<RunView, "state" | "activity">): string | null {
  const a = run.activity;
  if (run.state !== "running" || !a) return null;
  if (a.kind === "checking") {
    return a.done === 0
      ? T.run.activityChecking(messages(a.total))
      : T.run.activityCheckingDone(formatCount(a.done), messages(a.total));
  }
  if (a.kind === "present") return T.run.activityPresent(formatCount(a.done), messages(a.total));
  return T.run.activityVerifying(formatCount(a.done), messages(a.total));
}

// The bytes the running run moves and their rate: it changes while one large message goes out
// or is read back, where the counts stand still.
export function transferText(run: Pick<RunView, "state" | "transfer">): string | null {
  const t = run.transfer;
  if (run.state !== "running" || !t || t.bytes === 0) return null;
  return T.run.transfer(formatSize(t.bytes), formatSize(t.rate));
}

export function emptyTableText(run: Pick<RunView, "state" | "inventory_complete">): string {
  if (run.inventory_complete) return T.run.emptyComplete;
  return isFinished(run.state) ? T.run.emptyStopped : T.run.emptyPending;
}

export function kindText(kind: string): string {
  return T.kinds[kind] ?? kind;
}

export interface PauseTexts {
  headline: string;
  line: string;
  uploadQuota: boolean;
  details: { term: string; value: string }[] | null;
}

function operationName(info: RetryInfo): string {
  const P = T.pauseBlock;
  if (info.reason === "authentication") return P.operationSignIn;
  return P.operations[info.operation] ?? P.operationOther;
}

function serverName(info: RetryInfo): string {
  const base = info.side === "source" ? T.pauseBlock.sourceServer : T.pauseBlock.destinationServer;
  return info.server ? `${base} (${info.server})` : base;
}

export function pauseTexts(run: Pick<RunView, "retry_at" | "retry_info" | "detail">): PauseTexts {
  const info = run.retry_info;
  const P = T.pauseBlock;
  let headline: string = P.headlineNoInfo;
  let details: PauseTexts["details"] = null;
  if (info) {
    const server = serverName(info);
    const make = P.headlines[info.reason] ?? P.headlineOther;
    headline = make(server);
    const side = info.side === "source" ? P.sideSource : P.sideDestination;
    details = [
      { term: P.termServer, value: info.server ? `${side}: ${info.server}` : `${side}${P.noHost}` },
      { term: P.termOperation, value: operationName(info) },
    ];
    if (info.http_status !== null && info.http_status !== 0) {
      details.push({ term: P.termAnswer, value: P.http(info.http_status) });
    }
    details.push({
      term: P.termDelay,
      value: P.delay(formatCount(info.delay_seconds), info.server_delay),
    });
  }
  // What the server answered, in its own words.
  if (run.detail) (details ??= []).push({ term: P.termWords, value: run.detail });
  const next = info?.reason === "daily_quota" ? P.quotaReset : P.nextAttempt;
  const line = (run.retry_at !== null ? next(formatRetryTime(run.retry_at)) : "") + P.progressKept;
  return { headline, line, uploadQuota: info?.reason === "upload_quota", details };
}

export const failureListLimit = 100;
