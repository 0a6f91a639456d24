// The frame: application state, the five steps, polling and the root's own actions.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { Account, Catalog, Report, RunView, Selection } from "./bindings";
import { api } from "./api";
import { AccountForm } from "./AccountForm";
import { ReconnectScreen } from "./ReconnectScreen";
import { RunScreen } from "./RunScreen";
import { SelectionScreen } from "./SelectionScreen";
import { failureText } from "./logic/failure";
import { formatDate } from "./logic/format";
import { currentStep, isFinished } from "./logic/run";
import { upsertAccount } from "./logic/accounts";
import { T } from "./texts";
import { IconArrow, IconCheck, IconSwap, Spinner } from "./icons";

export const pollIntervalMs = 1000;

export function App() {
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [destination, setDestination] = useState<Account | null>(null);
  const [source, setSource] = useState<Account | null>(null);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [run, setRun] = useState<RunView | null>(null);
  const [report, setReport] = useState<Report | null>(null);
  const [runs, setRuns] = useState<RunView[]>([]);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [reconnecting, setReconnecting] = useState(false);
  const [sourceForm, setSourceForm] = useState(0);
  const [pollRound, setPollRound] = useState(0);

  const busyRef = useRef(false);
  const pollStopped = useRef(false);
  const mainRef = useRef<HTMLElement>(null);

  const step = currentStep({ run, catalog, destination });
  const runId = run?.id ?? null;
  const runFinal = run ? isFinished(run.state) : false;
  const runFailed = run?.counts.failed ?? 0;

  async function guarded(action: () => Promise<void>) {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await action();
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  // An answer of an action replaces the run; a loop that had stopped at a final state starts
  // again when the run is no longer final (a retry of failed items).
  const showRun = useCallback((view: RunView) => {
    setRun(view);
    if (pollStopped.current && !isFinished(view.state)) {
      pollStopped.current = false;
      setPollRound((n) => n + 1);
    }
  }, []);

  useEffect(() => {
    let alive = true;
    Promise.allSettled([api.accounts(), api.runs()]).then(([listed, earlier]) => {
      if (!alive) return;
      if (listed.status === "fulfilled") setAccounts(listed.value);
      if (earlier.status === "fulfilled") setRuns(earlier.value);
      const failed = [listed, earlier].find((r) => r.status === "rejected");
      if (failed && failed.status === "rejected") {
        setError(failureText(failed.reason));
      } else if (earlier.status === "fulfilled") {
        const open = earlier.value.find((r) => !isFinished(r.state));
        if (open) setRun(open);
      }
      setLoading(false);
    });
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    if (runId === null) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    pollStopped.current = false;
    const poll = async () => {
      try {
        const view = await api.status(runId);
        if (!alive) return;
        setRun(view);
        if (isFinished(view.state)) {
          pollStopped.current = true;
          return;
        }
      } catch (failure) {
        if (!alive) return;
        setError(failureText(failure));
      }
      timer = setTimeout(() => void poll(), pollIntervalMs);
    };
    void poll();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [runId, pollRound]);

  useEffect(() => {
    if (runId === null) {
      setReport(null);
      return;
    }
    if (!runFinal && runFailed === 0) {
      setReport(null);
      return;
    }
    let alive = true;
    api.report(runId).then(
      (r) => alive && setReport(r),
      (failure: unknown) => alive && setError(failureText(failure)),
    );
    return () => {
      alive = false;
    };
  }, [runId, runFailed, runFinal]);

  useEffect(() => {
    mainRef.current?.focus({ preventScroll: true });
  }, [step, reconnecting, run?.state]);

  const keepAccount = (account: Account) => setAccounts((list) => upsertAccount(list, account));
  // The statuses again, after something may have changed one (a refused sign-in).
  const reloadAccounts = () => {
    api.accounts().then(setAccounts, () => undefined);
  };

  const onDestination = (account: Account) => {
    keepAccount(account);
    setDestination(account);
  };

  const onSource = (account: Account) => {
    keepAccount(account);
    setSource(account);
    const target = destination;
    if (!target) return;
    void guarded(async () => {
      try {
        setCatalog(await api.catalog(account.id, target.id));
      } catch (failure) {
        setSource(null);
        setSourceForm((n) => n + 1);
        throw failure;
      }
    });
  };

  const onStart = (selections: Selection[]) => {
    if (!source || !destination) return;
    const pair = { source: source.id, target: destination.id };
    void guarded(async () => {
      try {
        const view = await api.start(pair.source, pair.target, selections);
        setReport(null);
        setRun(view);
      } catch (failure) {
        // The run may exist although its start was refused late: show it when it is there.
        const listed = await api.runs().catch(() => null);
        const open = listed?.find((r) => !isFinished(r.state));
        if (listed) setRuns(listed);
        if (open) {
          setReport(null);
          setRun(open);
        }
        throw failure;
      }
    });
  };

  const onControl = (action: string) => {
    const id = runId;
    if (id === null) return;
    void guarded(async () => showRun(await api.control(id, action)));
  };

  const onSave = () => {
    const id = runId;
    if (id === null) return;
    void guarded(async () => {
      if (await api.exportReport(id)) setNotice(T.reportSaved);
    });
  };

  const onResumeAfterReconnect = () => {
    const id = runId;
    if (id === null) return;
    void guarded(async () => {
      showRun(await api.control(id, "resume"));
      setReconnecting(false);
    });
  };

  const onNew = () => {
    setRun(null);
    setReport(null);
    setCatalog(null);
    setSource(null);
    setDestination(null);
    setError(null);
    setNotice(null);
    setReconnecting(false);
    api.runs().then(setRuns, () => undefined);
  };

  const openEarlier = (view: RunView) => {
    setReport(null);
    setRun(view);
  };

  let screen;
  if (loading) {
    screen = (
      <p class="status" role="status">
        <Spinner /> {T.loading}
      </p>
    );
  } else if (run && reconnecting) {
    screen = (
      <ReconnectScreen
        run={run}
        accounts={accounts}
        busy={busy}
        onAccount={(account) => {
          keepAccount(account);
          setNotice(T.reconnect.restored(account.email));
        }}
        onFailure={reloadAccounts}
        onBack={() => setReconnecting(false)}
        onResume={onResumeAfterReconnect}
      />
    );
  } else if (run) {
    screen = (
      <RunScreen
        run={run}
        report={report}
        busy={busy}
        onControl={onControl}
        onSave={onSave}
        onReconnect={() => {
          reloadAccounts();
          setReconnecting(true);
        }}
        onNew={onNew}
      />
    );
  } else if (catalog) {
    screen = (
      <SelectionScreen
        catalog={catalog}
        busy={busy}
        onBack={() => {
          setCatalog(null);
          setSource(null);
        }}
        onStart={onStart}
      />
    );
  } else if (busy && destination) {
    screen = (
      <section>
        <h1>{T.catalogHeading}</h1>
        <p class="status" role="status">
          <Spinner /> {T.catalogStatus}
        </p>
      </section>
    );
  } else if (!destination) {
    screen = (
      <AccountForm
        key="destination"
        destination
        accounts={accounts}
        leaveOut={null}
        reconnect={null}
        onFinish={onDestination}
        onBack={null}
        onFailure={reloadAccounts}
      />
    );
  } else {
    screen = (
      <AccountForm
        key={`source-${sourceForm}`}
        destination={false}
        accounts={accounts}
        leaveOut={destination.id}
        reconnect={null}
        onFinish={onSource}
        onBack={() => {
          setDestination(null);
          setSource(null);
        }}
        onFailure={reloadAccounts}
      />
    );
  }

  const showHistory = !loading && !destination && !run && runs.length > 0;
  const routeSource = run?.source_email ?? source?.email ?? T.routeNoSource;
  const routeTarget = run?.target_email ?? destination?.email ?? "";

  return (
    <div class="frame">
      <header class="titlebar">
        <div class="brand">
          <IconSwap />
          <strong>{T.brandStrong}</strong>
          <small>{T.brandMuted}</small>
        </div>
        <span class="step-counter">{T.stepCounter(step)}</span>
      </header>
      <nav class="sidebar" aria-label={T.stepsLabel}>
        <ol>
          {T.stepNames.map((name, i) => (
            <li
              key={name}
              class={i === step ? "current" : i < step ? "done" : "later"}
              aria-current={i === step ? "step" : undefined}
            >
              <span class="marker">{i < step ? <IconCheck /> : i + 1}</span>
              <span class="step-name">{name}</span>
            </li>
          ))}
        </ol>
        <p class="sidebar-note">
          {T.sidebarLine1}
          <br />
          {T.sidebarLine2}
          <small>{T.sidebarPlatforms}</small>
        </p>
      </nav>
      <div class="work">
        <main ref={mainRef} tabIndex={-1}>
          {(run || destination) && (
            <p class="route" aria-label={T.routeLabel}>
              <span>{routeSource}</span>
              <IconArrow />
              <strong>{routeTarget}</strong>
            </p>
          )}
          {error !== null && (
            <p class="error" role="alert">
              {error}
            </p>
          )}
          {notice !== null && (
            <p class="notice" role="status">
              {notice}
            </p>
          )}
          {screen}
          {showHistory && (
            <details class="history">
              <summary>{T.history(runs.length)}</summary>
              <ul>
                {runs.map((r) => (
                  <li key={r.id}>
                    <button type="button" class="history-run" onClick={() => openEarlier(r)}>
                      <span>{r.source_email}</span>
                      <IconArrow />
                      <span>{r.target_email}</span>
                      <span class="muted">{formatDate(r.created_at)}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </details>
          )}
        </main>
        <footer>{T.footer}</footer>
      </div>
    </div>
  );
}
