// One run: its progress, counts per kind, pause reason, failures, report notes and controls.
import type { Report, RunState, RunView } from "./bindings";
import {
  activityText,
  emptyTableText,
  failureListLimit,
  kindText,
  pauseTexts,
  progressTexts,
  runButtons,
  runHeading,
  runIcon,
  runIntro,
  roundsText,
  transferText,
  type RunButton,
} from "./logic/run";
import { formatCount, formatSize } from "./logic/format";
import { T } from "./texts";
import {
  IconAttention,
  IconClock,
  IconDownload,
  IconPause,
  IconPlay,
  IconRepeat,
  IconStop,
  IconSuccess,
  Spinner,
} from "./icons";

export interface RunScreenProps {
  run: RunView;
  report: Report | null;
  busy: boolean;
  onControl: (action: string) => void;
  onSave: () => void;
  onReconnect: () => void;
  onNew: () => void;
}

function HeadingIcon({ state }: { state: RunState }) {
  const icon = runIcon(state);
  if (icon === "clock") return <IconClock class="heading-icon" />;
  if (icon === "success") return <IconSuccess class="heading-icon success" />;
  if (icon === "attention") return <IconAttention class="heading-icon attention" />;
  return <Spinner spinning={icon === "spinner"} />;
}

function PauseBlock({ run, busy, onControl }: Pick<RunScreenProps, "run" | "busy" | "onControl">) {
  const p = pauseTexts(run);
  return (
    <div class="pause-block">
      <p class="headline">
        <IconClock /> <strong>{p.headline}</strong>
      </p>
      <p>{p.line}</p>
      {p.uploadQuota && <p>{T.pauseBlock.uploadQuota}</p>}
      <div class="actions">
        <button
          type="button"
          class="button primary"
          disabled={busy}
          onClick={() => onControl("retry_now")}
        >
          <IconRepeat /> {T.pauseBlock.retryNow}
        </button>
      </div>
      <p class="muted">{T.pauseBlock.retryNowHelp}</p>
      <details open>
        <summary>{T.pauseBlock.details}</summary>
        {p.details ? (
          <dl>
            {p.details.map((d) => (
              <div key={d.term}>
                <dt>{d.term}</dt>
                <dd>{d.value}</dd>
              </div>
            ))}
          </dl>
        ) : (
          <p class="muted">{T.pauseBlock.noDetails}</p>
        )}
      </details>
    </div>
  );
}

const buttonLook: Record<RunButton, { text: string; primary: boolean; icon: preact.JSX.Element | null }> = {
  pause: { text: T.run.pause, primary: false, icon: <IconPause /> },
  resume: { text: T.run.resume, primary: true, icon: <IconPlay /> },
  reconnect: { text: T.run.reconnect, primary: true, icon: null },
  cancel: { text: T.run.stop, primary: false, icon: <IconStop /> },
  retry_failed: { text: T.run.retryFailed, primary: true, icon: <IconRepeat /> },
  save_report: { text: T.run.saveReport, primary: false, icon: <IconDownload /> },
  new_migration: { text: T.run.newMigration, primary: false, icon: null },
};

export function RunScreen(props: RunScreenProps) {
  const { run, report, busy } = props;
  const progress = progressTexts(run);
  const activity = activityText(run);
  const rounds = roundsText(run);
  const transfer = transferText(run);
  const failures = report?.failures ?? [];
  const notes = report?.notes ?? [];
  const act = (button: RunButton) => {
    if (button === "reconnect") props.onReconnect();
    else if (button === "save_report") props.onSave();
    else if (button === "new_migration") props.onNew();
    else props.onControl(button);
  };
  return (
    <section class="run">
      <h1 class="with-icon">
        <HeadingIcon state={run.state} /> {runHeading(run)}
      </h1>
      <p class="intro">{runIntro(run)}</p>
      {run.state === "waiting" ? (
        <PauseBlock run={run} busy={busy} onControl={props.onControl} />
      ) : (
        run.detail && <p class="notice">{run.detail}</p>
      )}
      <div class="progress">
        <div class="progress-line">
          <strong>{progress.left}</strong>
          <span>{progress.right}</span>
        </div>
        {progress.bar === "verified" && (
          <progress max={100} value={progress.value ?? 0} aria-label={T.run.barVerified} />
        )}
        {progress.bar === "inventory" &&
          (progress.value === null ? (
            <progress max={100} aria-label={T.run.barInventory} />
          ) : (
            <progress max={100} value={progress.value} aria-label={T.run.barInventory} />
          ))}
        {progress.incompleteNotice && <p class="notice">{T.run.inventoryIncomplete}</p>}
        {activity && <p class="activity">{activity}</p>}
        {transfer && <p class="muted transfer">{transfer}</p>}
        {rounds && <p class="rounds">{rounds}</p>}
        {run.current_collection && <p class="muted folder">{run.current_collection}</p>}
      </div>
      <table class="kinds">
        <thead>
          <tr>
            {T.run.columns.map((c) => (
              <th scope="col" key={c}>
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {run.counts.total === 0 ? (
            <tr>
              <td colSpan={5}>{emptyTableText(run)}</td>
            </tr>
          ) : (
            run.kinds.map((k) => (
              <tr key={k.kind}>
                <th scope="row">{kindText(k.kind)}</th>
                <td>{formatCount(k.counts.total)}</td>
                <td>{formatCount(k.counts.verified)}</td>
                <td>{formatCount(k.counts.already_present)}</td>
                <td class={k.counts.failed !== 0 ? "failed" : ""}>{formatCount(k.counts.failed)}</td>
              </tr>
            ))
          )}
        </tbody>
      </table>
      <p class="muted">
        {T.run.bytesLine(formatSize(run.counts.bytes), formatCount(run.counts.attachments))}
      </p>
      {failures.length > 0 && (
        <details class="failures" open>
          <summary>{T.run.failuresTitle(formatCount(failures.length))}</summary>
          <ul>
            {failures.slice(0, failureListLimit).map((f, i) => (
              <li key={i}>
                <strong>{kindText(f.kind)}</strong> {f.reason}
                <small class="muted">{f.source_id}</small>
              </li>
            ))}
          </ul>
          {failures.length > failureListLimit && <p class="muted">{T.run.failuresTruncated}</p>}
        </details>
      )}
      {notes.length > 0 && (
        <details class="notes" open>
          <summary>{T.run.notesTitle(formatCount(notes.length))}</summary>
          <ul>
            {notes.map((note, i) => (
              <li key={i}>{note}</li>
            ))}
          </ul>
        </details>
      )}
      <div class="actions">
        {runButtons(run).map((b) => {
          const look = buttonLook[b];
          const primary = b === "new_migration" ? run.state === "completed" : look.primary;
          return (
            <button
              type="button"
              key={b}
              class={primary ? "button primary" : "button"}
              disabled={busy}
              onClick={() => act(b)}
            >
              {look.icon} {look.text}
            </button>
          );
        })}
      </div>
    </section>
  );
}
