// One form for the destination, the source and signing in again to an account of a run.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Account, AccountKind, AccountSettings, GoogleAvailability } from "./bindings";
import { api } from "./api";
import { failureCode, failureText } from "./logic/failure";
import {
  accountLabel,
  busyStatus,
  followUsername,
  hasSmtp,
  isBrowserKind,
  manualSettings,
  needsConfirmation,
  offersSearch,
  passwordCredentials,
  proposedHosts,
  savedAccounts,
  searchedServer,
  serverField,
  sourceChoices,
  storedUsername,
  type SourceChoice,
} from "./logic/accounts";
import { T } from "./texts";
import { IconArrow, IconCheck, Spinner } from "./icons";
import googleMark from "./google-g.png";

export interface AccountFormProps {
  destination: boolean;
  accounts: Account[];
  leaveOut: string | null;
  reconnect: Account | null;
  onFinish: (account: Account) => void;
  onBack: (() => void) | null;
  // After a failed sign-in: the back-end may have marked an account as refused.
  onFailure?: () => void;
}

function newAttemptId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

type Work = (attemptId: string, current: () => boolean) => Promise<Account | null>;

export function AccountForm(props: AccountFormProps) {
  const { destination } = props;
  const [saved, setSaved] = useState<Account | null>(null);
  const again = props.reconnect ?? saved;
  const reconnect = again !== null;

  const [email, setEmail] = useState(props.reconnect?.email ?? "");
  const [kind, setKind] = useState<AccountKind | null>(
    props.reconnect ? props.reconnect.kind : destination ? "Tarvexo" : null,
  );
  const [choice, setChoice] = useState<SourceChoice | "">("");
  const [vadudozid, setVadudozid] = useState(false);
  const [username, setUsername] = useState(props.reconnect ? storedUsername(props.reconnect) : "");
  const [password, setPassword] = useState("");
  const [server, setServer] = useState("");
  const [smtp, setSmtp] = useState("");
  const [manual, setManual] = useState(false);
  const [searching, setSearching] = useState(false);
  const [searchResult, setSearchResult] = useState<AccountSettings | null>(null);
  const [searchNote, setSearchNote] = useState(false);
  const [busy, setBusy] = useState(false);
  const [cancelRunning, setCancelRunning] = useState(false);
  const [saving, setSaving] = useState(false);
  const [unencryptedRefused, setUnencryptedRefused] = useState(false);
  const [allowUnencrypted, setAllowUnencrypted] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [google, setGoogle] = useState<GoogleAvailability | null>(null);
  const [microsoft, setMicrosoft] = useState<GoogleAvailability | null>(null);
  // Hosts outside the address's domain that the user has to confirm before the password goes.
  const [confirmHosts, setConfirmHosts] = useState<string[] | null>(null);
  const [trusted, setTrusted] = useState(false);

  const alive = useRef(true);
  const busyRef = useRef(false);
  const cancelRef = useRef(false);
  const searchNo = useRef(0);
  const attemptNo = useRef(0);
  const attemptId = useRef<string | null>(null);
  const probingId = useRef<string | null>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const emailRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    alive.current = true;
    api.googleAvailability().then(
      (a) => alive.current && setGoogle(a),
      () => alive.current && setGoogle({ available: false, detail: T.form.googleLoadFailed }),
    );
    api.microsoftAvailability().then(
      (a) => alive.current && setMicrosoft(a),
      () =>
        alive.current && setMicrosoft({ available: false, detail: T.form.microsoftLoadFailed }),
    );
    return () => {
      alive.current = false;
      const pending = attemptId.current;
      attemptId.current = null;
      if (pending !== null) api.cancelSetup(pending).catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    if (!reconnect || !formRef.current) return;
    const first = formRef.current.querySelector<HTMLElement>(
      "input:not([disabled]):not([type=hidden]), select:not([disabled])",
    );
    first?.focus({ preventScroll: true });
  }, [reconnect]);

  function dropSearch() {
    searchNo.current += 1;
    setSearching(false);
    setSearchResult(null);
    setSearchNote(false);
    setConfirmHosts(null);
    setTrusted(false);
  }

  function onEmail(value: string) {
    dropSearch();
    setUsername(followUsername(username, email, value));
    setEmail(value);
  }

  function onServerEdit(setter: (v: string) => void, value: string) {
    dropSearch();
    setUnencryptedRefused(false);
    setAllowUnencrypted(false);
    setter(value);
  }

  function onChoice(value: SourceChoice) {
    dropSearch();
    const entry = sourceChoices.find((c) => c.value === value);
    setChoice(value);
    setVadudozid(value === "Vadudozid");
    setKind(entry ? entry.kind : null);
    setManual(false);
    setUnencryptedRefused(false);
    setAllowUnencrypted(false);
    setServer("");
    setPassword("");
    setError(null);
  }

  async function attempt(work: Work, onFailure?: () => void) {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setSaving(false);
    setError(null);
    const n = ++attemptNo.current;
    const id = newAttemptId();
    attemptId.current = id;
    const current = () => alive.current && attemptNo.current === n;
    try {
      const account = await work(id, current);
      if (account && current()) props.onFinish(account);
    } catch (failure) {
      if (current()) {
        setError(failureText(failure));
        if (failureCode(failure) === "UnencryptedConnection") setUnencryptedRefused(true);
        onFailure?.();
        props.onFailure?.();
      }
    } finally {
      if (current()) {
        attemptId.current = null;
        probingId.current = null;
        setPassword("");
        busyRef.current = false;
        setBusy(false);
        setSaving(false);
      }
    }
  }

  const work: Work = async (id, current) => {
    const address = email.trim();
    const credentials = passwordCredentials(username, password);
    if (again) {
      if (again.kind === "MicrosoftGraph") return api.microsoft(again.id, again.email);
      if (again.kind === "Gmail") return api.google(again.id, again.email);
      return api.connect(again.id, credentials, id);
    }
    if (kind === "Gmail") return api.google(null, address);
    if (kind === "MicrosoftGraph") return api.microsoft(null, address);
    if ((destination || vadudozid) && !manual) {
      probingId.current = id;
      let found;
      try {
        found = await api.probe(address);
      } catch (failure) {
        if (current()) setManual(true);
        throw failure;
      }
      if (!current()) return null;
      probingId.current = null;
      if (needsConfirmation(found.needs)) {
        // Stop here: the found address goes into the manual field for the user to confirm.
        setManual(true);
        setServer(found.settings.endpoints["jmap_session_url"] ?? "");
        setConfirmHosts(proposedHosts(found.settings));
        setTrusted(false);
        return null;
      }
      return api.add(found.settings, credentials, destination, id);
    }
    const settings = manualSettings({
      kind: kind ?? "Tarvexo",
      email: address,
      server,
      smtp,
      allowUnencrypted: allowUnencrypted && hasSmtp(kind),
      searchResult,
    });
    return api.add(settings, credentials, destination, id);
  };

  function submit(event: Event) {
    event.preventDefault();
    if (submitDisabled) return;
    void attempt(work);
  }

  function chooseSaved(id: string) {
    const account = props.accounts.find((a) => a.id === id);
    if (!account) return;
    void attempt(
      () => api.connect(account.id, null, null),
      () => {
        dropSearch();
        setSaved(account);
        setEmail(account.email);
        setUsername(storedUsername(account));
        setKind(account.kind);
        setVadudozid(false);
        setManual(false);
      },
    );
  }

  function otherAccount() {
    setSaved(null);
    setError(null);
    setKind(destination ? "Tarvexo" : null);
    setChoice("");
    setVadudozid(false);
    setEmail("");
    setUsername("");
  }

  async function cancel() {
    if (cancelRef.current || !busyRef.current) return;
    const id = attemptId.current;
    if (id !== null && probingId.current !== id) {
      cancelRef.current = true;
      setCancelRunning(true);
      let stopped = false;
      try {
        stopped = await api.cancelSetup(id);
        if (!stopped && alive.current) setSaving(true);
      } catch (failure) {
        if (alive.current) setError(failureText(failure));
      } finally {
        cancelRef.current = false;
        if (alive.current) setCancelRunning(false);
      }
      if (!stopped || !alive.current) return;
    }
    attemptNo.current += 1;
    attemptId.current = null;
    probingId.current = null;
    busyRef.current = false;
    setBusy(false);
    setPassword("");
    setSaving(false);
    props.onBack?.();
  }

  async function search() {
    if (!kind || searching || busyRef.current) return;
    const field = emailRef.current;
    if (field && !field.checkValidity()) {
      field.reportValidity();
      return;
    }
    const n = ++searchNo.current;
    const still = () => alive.current && searchNo.current === n;
    setSearching(true);
    setError(null);
    setSearchNote(false);
    setConfirmHosts(null);
    setTrusted(false);
    const address = email.trim();
    try {
      const found = await api.probeSource(address, kind);
      if (!still()) return;
      const endpoints = found.settings.endpoints;
      setSearchResult(found.settings);
      setServer(searchedServer(kind, endpoints));
      setSmtp(endpoints["smtp_host"] ?? "");
      if (username === "" || username === email) {
        setUsername(found.suggested_username ?? address);
      }
      setSearchNote(true);
      if (needsConfirmation(found.needs)) setConfirmHosts(proposedHosts(found.settings));
    } catch (failure) {
      if (still()) setError(failureText(failure));
    } finally {
      if (still()) setSearching(false);
    }
  }

  function stopSearch() {
    searchNo.current += 1;
    setSearching(false);
  }

  const browser = isBrowserKind(kind);
  const field = kind ? serverField(kind) : undefined;
  const showServer =
    !browser && !reconnect && field !== undefined && ((!destination && !vadudozid) || manual);
  const showSearch = !destination && !reconnect && offersSearch(kind, vadudozid);
  const submitDisabled =
    busy ||
    searching ||
    kind === null ||
    (kind === "Gmail" && !google?.available) ||
    (kind === "MicrosoftGraph" && !microsoft?.available) ||
    (confirmHosts !== null && !trusted);
  const list = reconnect ? [] : savedAccounts(props.accounts, props.leaveOut, destination);
  const heading = reconnect
    ? T.form.headingReconnect
    : destination
      ? T.form.headingDestination
      : T.form.headingSource;
  const intro = reconnect
    ? T.form.introReconnect(again.email)
    : destination
      ? T.form.introDestination
      : T.form.introSource;
  const uid = destination ? "dest" : "src";
  const idOf = (name: string) => `${uid}-${again?.id ?? "new"}-${name}`;

  return (
    <section class="account-form">
      <h1>{heading}</h1>
      <p class="intro">{intro}</p>
      {list.length > 0 && (
        <div class="field saved">
          <label for={idOf("saved")}>{T.form.savedLabel}</label>
          <select
            id={idOf("saved")}
            value=""
            disabled={busy}
            onChange={(e) => {
              const value = (e.currentTarget as HTMLSelectElement).value;
              (e.currentTarget as HTMLSelectElement).value = "";
              if (value) chooseSaved(value);
            }}
          >
            <option value="">{T.form.savedPlaceholder}</option>
            {list.map((a) => (
              <option value={a.id} key={a.id}>
                {accountLabel(a)}
              </option>
            ))}
          </select>
          <p class="muted">{T.form.savedOr}</p>
        </div>
      )}
      <form ref={formRef} onSubmit={submit} noValidate={false}>
        <fieldset disabled={busy}>
          {!destination && !reconnect && (
            <div class="field">
              <label for={idOf("kind")}>{T.form.sourceKindLabel}</label>
              <select
                id={idOf("kind")}
                required
                value={choice}
                onChange={(e) => onChoice((e.currentTarget as HTMLSelectElement).value as SourceChoice)}
              >
                <option value="" disabled>
                  {T.form.sourceKindPlaceholder}
                </option>
                {sourceChoices.map((c) => (
                  <option value={c.value} key={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </div>
          )}
          <div class="field">
            <label for={idOf("email")}>{T.form.email}</label>
            <input
              id={idOf("email")}
              ref={emailRef}
              type="email"
              required
              maxLength={320}
              autoComplete="email"
              disabled={reconnect}
              placeholder={destination ? T.form.emailPlaceholderDestination : T.form.emailPlaceholder}
              value={email}
              onInput={(e) => onEmail((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
          {showSearch && (
            <div class="search">
              <p class="muted">{T.form.searchHelp}</p>
              <button
                type="button"
                class="button"
                onClick={() => (searching ? stopSearch() : void search())}
              >
                {searching ? T.form.stopSearch : T.form.search}
              </button>
              {searching && (
                <p class="status" role="status">
                  <Spinner /> {T.form.searching}
                </p>
              )}
              {searchNote && (
                <p class="notice" role="status">
                  {T.form.searchFound}
                </p>
              )}
            </div>
          )}
          {destination && !reconnect && (
            <label class="check">
              <input
                type="checkbox"
                checked={manual}
                onChange={() => {
                  setManual(!manual);
                  setError(null);
                }}
              />
              {T.form.manual}
            </label>
          )}
          {showServer && field && (
            <div class="field">
              <label for={idOf("server")}>{field.label}</label>
              {kind === "ExchangeEws" ? (
                <div class="affixed">
                  <span class="affix">{T.form.ewsPrefix}</span>
                  <input
                    id={idOf("server")}
                    required
                    placeholder={field.placeholder}
                    value={server}
                    onInput={(e) => onServerEdit(setServer, (e.currentTarget as HTMLInputElement).value)}
                  />
                  <span class="affix">{T.form.ewsSuffix}</span>
                </div>
              ) : (
                <input
                  id={idOf("server")}
                  required
                  type={kind === "CalDav" || kind === "Tarvexo" ? "url" : "text"}
                  placeholder={field.placeholder}
                  value={server}
                  onInput={(e) => onServerEdit(setServer, (e.currentTarget as HTMLInputElement).value)}
                />
              )}
              {kind === "ExchangeEws" && <p class="muted help">{T.form.ewsHelp}</p>}
            </div>
          )}
          {hasSmtp(kind) && !reconnect && (
            <div class="field">
              <label for={idOf("smtp")}>{T.form.smtp}</label>
              <input
                id={idOf("smtp")}
                placeholder={T.form.smtpPlaceholder}
                value={smtp}
                onInput={(e) => onServerEdit(setSmtp, (e.currentTarget as HTMLInputElement).value)}
              />
              <p class="muted help">{T.form.smtpHelp}</p>
            </div>
          )}
          {confirmHosts !== null && (
            <div class="confirm notice" role="alert">
              <p>{T.form.untrustedServer(confirmHosts.join(", "))}</p>
              <label class="check">
                <input
                  type="checkbox"
                  checked={trusted}
                  onChange={() => setTrusted(!trusted)}
                />
                {T.form.trustServer}
              </label>
            </div>
          )}
          {!browser && (
            <>
              <div class="field">
                <label for={idOf("username")}>{T.form.username}</label>
                <input
                  id={idOf("username")}
                  required
                  autoComplete="username"
                  placeholder={email}
                  value={username}
                  onInput={(e) => setUsername((e.currentTarget as HTMLInputElement).value)}
                />
              </div>
              <div class="field">
                <label for={idOf("password")}>{T.form.password}</label>
                <input
                  id={idOf("password")}
                  type="password"
                  required
                  autoComplete="current-password"
                  value={password}
                  onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
                />
                <p class="muted help">{T.form.passwordHelp}</p>
              </div>
            </>
          )}
          {unencryptedRefused && (
            <div class="field">
              <label class="check">
                <input
                  type="checkbox"
                  checked={allowUnencrypted}
                  onChange={() => setAllowUnencrypted(!allowUnencrypted)}
                />
                {T.form.allowUnencrypted}
              </label>
              <p class="muted help">{T.form.allowUnencryptedHelp}</p>
            </div>
          )}
        </fieldset>
        {vadudozid && !reconnect && <p class="muted">{T.form.noteVadudozid}</p>}
        {kind === "MicrosoftGraph" && <p class="muted">{T.form.noteMicrosoft}</p>}
        {kind === "MicrosoftGraph" && microsoft && !microsoft.available && (
          <p class="notice">{microsoft.detail ?? T.form.microsoftUnavailable}</p>
        )}
        {kind === "Gmail" && google && !google.available && (
          <p class="notice">{T.form.googleUnavailable}</p>
        )}
        {error !== null && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        {busy && (
          <p class="status" role="status">
            <Spinner />{" "}
            {busyStatus({ saving, kind, destination, manual, reconnect })}
          </p>
        )}
        <div class="actions">
          {saved && (
            <button type="button" class="button" disabled={busy} onClick={otherAccount}>
              {T.form.otherAccount}
            </button>
          )}
          {props.onBack && !busy && (
            <button type="button" class="button" onClick={() => props.onBack?.()}>
              {T.form.back}
            </button>
          )}
          {busy && !browser && (
            <button
              type="button"
              class="button"
              disabled={cancelRunning}
              onClick={() => void cancel()}
            >
              {T.form.cancel}
            </button>
          )}
          <button type="submit" class="button primary" disabled={submitDisabled}>
            {kind === "Gmail" ? (
              <>
                <img src={googleMark} alt="" width={18} height={18} /> {T.form.google}
              </>
            ) : kind === "MicrosoftGraph" ? (
              T.form.microsoft
            ) : (
              <>
                {T.form.submit} <IconArrow />
              </>
            )}
          </button>
        </div>
      </form>
      <p class="reassure">
        <IconCheck /> {destination ? T.form.reassureDestination : T.form.reassureSource}
      </p>
    </section>
  );
}
