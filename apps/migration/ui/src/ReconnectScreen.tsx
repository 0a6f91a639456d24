// Signing in again to the accounts of a run that asks for it, then resuming the run.
import { useState } from "preact/hooks";
import type { Account, LocalId, RunView } from "./bindings";
import { AccountForm } from "./AccountForm";
import { accountLabel } from "./logic/accounts";
import { T } from "./texts";

export interface ReconnectProps {
  run: RunView;
  accounts: Account[];
  busy: boolean;
  onAccount: (account: Account) => void;
  onFailure: () => void;
  onBack: () => void;
  onResume: () => void;
}

export function ReconnectScreen({
  run,
  accounts,
  busy,
  onAccount,
  onFailure,
  onBack,
  onResume,
}: ReconnectProps) {
  // The accounts signed in again here: their form closes, and resuming becomes the next step.
  const [restored, setRestored] = useState<readonly LocalId[]>([]);
  const involved = accounts.filter((a) => a.id === run.source || a.id === run.target);
  const signedIn = restored.length > 0;
  return (
    <section class="reconnect">
      <h1>{T.reconnect.heading}</h1>
      <p class="intro">{T.reconnect.intro}</p>
      {involved.map((account) => {
        const target = account.id === run.target;
        const label = target
          ? T.reconnect.destination(accountLabel(account))
          : T.reconnect.source(accountLabel(account));
        if (restored.includes(account.id)) {
          return (
            <p key={account.id} class="notice success" role="status">
              {label}: {T.reconnect.signedIn(account.email)}
            </p>
          );
        }
        return (
          <details key={account.id} class="reconnect-account" open={!signedIn}>
            <summary>{label}</summary>
            <AccountForm
              destination={target}
              accounts={accounts}
              leaveOut={null}
              reconnect={account}
              onFinish={(done) => {
                setRestored((kept) => (kept.includes(done.id) ? kept : [...kept, done.id]));
                onAccount(done);
              }}
              onBack={null}
              onFailure={onFailure}
            />
          </details>
        );
      })}
      <div class="actions">
        <button type="button" class="button" onClick={onBack}>
          {T.form.back}
        </button>
        <button
          type="button"
          class={signedIn ? "button primary" : "button"}
          disabled={busy}
          onClick={onResume}
        >
          {T.reconnect.resume}
        </button>
      </div>
    </section>
  );
}
