// Signing in again to the accounts of a run that asks for it, then resuming the run.
import type { Account, RunView } from "./bindings";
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
  const involved = accounts.filter((a) => a.id === run.source || a.id === run.target);
  return (
    <section class="reconnect">
      <h1>{T.reconnect.heading}</h1>
      <p class="intro">{T.reconnect.intro}</p>
      {involved.map((account) => {
        const target = account.id === run.target;
        return (
          <details key={account.id} class="reconnect-account">
            <summary>
              {target
                ? T.reconnect.destination(accountLabel(account))
                : T.reconnect.source(accountLabel(account))}
            </summary>
            <AccountForm
              destination={target}
              accounts={accounts}
              leaveOut={null}
              reconnect={account}
              onFinish={onAccount}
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
        <button type="button" class="button primary" disabled={busy} onClick={onResume}>
          {T.reconnect.resume}
        </button>
      </div>
    </section>
  );
}
