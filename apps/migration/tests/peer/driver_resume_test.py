"""The way back after a kill or a lost answer costs the batch, not the folder.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_resume_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

The source is Dovecot user OLGA's folder "Notices": 120 messages, 100 of them of one size, among
those two look-alikes (one Message-ID, one Date, one arrival time, other bytes). The destination
is Cyrus user IVAN, reached through jmap_recorder.py, which counts every request and breaks the
run where a case says. Each case migrates the folder through the driver on a new profile into
the emptied destination:
  1. uninterrupted, the measure of the others;
  2. the answer to the second 50-message Email/import lost after Cyrus stored it: the run
     completes with nothing failed;
  3. the driver killed (SIGKILL) while that import is at Cyrus, then started again on the same
     profile: the run completes, no destination message is downloaded more than twice, and the
     whole run's requests are at most 1.5 times the uninterrupted run's;
  4. the driver killed at the tenth upload of the second batch, before its import was sent:
     the resumed driver sends no search (no filtered Email/query, no download, no more queries
     than the uninterrupted run) before its first import.
After each, jmap_check.py alone reads the destination: every source message once, byte for byte,
in Notices.
"""

import collections
import hashlib
import imaplib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, run_main, check, imap_into_cyrus_args, write_trust  # noqa: E402
from driver_pop3_test import Driver, add_account, settings, note, TERMINAL  # noqa: E402
from jmap_recorder import Fault, JmapRecorder, tally  # noqa: E402

FOLDER = "Notices"
MESSAGES = 120
# Every sixth message has a size of its own; the other 100 share one.
OTHER_SIZE_EVERY = 6
# Look-alikes, one in each of the first two whole batches.
TWINS = (40, 70)
BATCH = 50


def notice(n):
    """Message n of the folder: its bytes and its arrival time (IMAP form)."""
    twin = n in TWINS
    stamp = TWINS[0] if twin else n
    minute, second = divmod(stamp, 60)
    date = "03-Feb-2026 10:%02d:%02d +0000" % (minute, second)
    message_id = "<notice-%03d-0123456789abcdef@example.test>" % stamp
    head = ("From: Notifier <notify@example.test>\r\nTo: Olga <olga@example.test>\r\n"
            "Subject: Notice %03d\r\nMessage-ID: %s\r\n"
            "Date: Tue, 03 Feb 2026 10:%02d:%02d +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n") % (n, message_id, minute, second)
    body = "Your notice %03d is ready; nothing else has changed since the last one.\r\n" % n
    body *= 8
    if n % OTHER_SIZE_EVERY == OTHER_SIZE_EVERY - 1:
        body += "x" * (n + 1) + "\r\n"
    return (head + body).encode(), date


def imap(env):
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]),
                             ssl_context=ssl.create_default_context(cafile=env["CA_FILE"]))
    conn.login(env["OLGA_USER"], env["OLGA_PASS"])
    return conn


def seed_source(env):
    conn = imap(env)
    conn.delete(FOLDER)
    status, _ = conn.create(FOLDER)
    if status != "OK":
        raise RuntimeError("CREATE %s failed" % FOLDER)
    digests = []
    for n in range(MESSAGES):
        raw, date = notice(n)
        status, _ = conn.append(FOLDER, "(\\Seen)", '"%s"' % date, raw)
        if status != "OK":
            raise RuntimeError("APPEND of notice %d failed" % n)
        digests.append(hashlib.sha256(raw).hexdigest())
    conn.logout()
    return digests


def jmap(args, cyrus, verb):
    out = subprocess.run([sys.executable, "-I", "-B", args.jmap_check, "--session-url",
                          cyrus["JMAP_SESSION_URL"], "--user", cyrus["IVAN_USER"],
                          "--password", cyrus["IVAN_PASS"], "--cafile", cyrus["CA_FILE"], verb],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("jmap_check %s: %s" % (verb, out.stderr))
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def second_full_import():
    """A fault's trigger: the second Email/import request of a whole batch."""
    seen = []

    def when(entry, proxy):
        if sum(entry["imports"]) != BATCH:
            return False
        seen.append(entry)
        return len(seen) == 2
    return when


def upload_of_second_batch(nth):
    """A fault's trigger: an upload of the batch after the first whole one (the first imports of
    a run may be smaller), once `nth` of them went up and the first batch was read back, so
    that nothing but the unsent batch is left open."""
    state = {"batches": 0, "uploads": 0, "downloads": 0}

    def when(entry, proxy):
        if sum(entry["imports"]) == BATCH:
            state["batches"] += 1
        elif state["batches"] == 1 and entry["kind"] in ("upload", "download"):
            state[entry["kind"] + "s"] += 1
        return (state["batches"] == 1 and entry["kind"] == "upload" and
                state["uploads"] >= nth and state["downloads"] >= BATCH)
    return when


class Case:
    def __init__(self, name, when=None, action=None):
        self.name, self.when, self.action = name, when, action
        self.fault = None
        self.state = None
        self.counts = {}
        self.seconds = 0.0
        self.entries = []
        # the proxy's generations of the case's first driver and of the last one started again
        self.first = self.resumed = None


def migrate(args, env, dovecot, cyrus, proxy, case):
    """One whole run of the folder on a new profile, through the proxy, with the case's fault;
    a killed driver is started again on the same profile until the run ends."""
    jmap(args, cyrus, "wipe")
    profile = tempfile.mkdtemp(prefix="profile-", dir=args.work)
    holder = {"driver": Driver(args.driver, profile, env)}
    try:
        driver = holder["driver"]
        target = add_account(driver, settings("Tarvexo", "ivan@example.test",
                                              {"jmap_session_url": proxy.session_url}),
                             cyrus["IVAN_USER"], cyrus["IVAN_PASS"], True)
        source = add_account(driver, settings("Imap", "olga@example.test", {
            "imap_host": "%s:%s" % (dovecot["TLS_NAME"], dovecot["IMAPS_PORT"]),
            "smtp_host": ""}), dovecot["OLGA_USER"], dovecot["OLGA_PASS"], False)
        if not (target and source):
            return
        pair = {"source": source["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair).get("ok", {})
        keys = [c["key"] for c in catalog.get("collections", []) if c.get("name") == FOLDER]
        if not check(len(keys) == 1, "%s: the folder is offered: %s" % (case.name, catalog)):
            return
        if case.when:
            case.fault = proxy.arm(Fault(case.when, case.action,
                                         lambda: holder["driver"].kill()))
        since = proxy.mark()
        case.first = proxy.generation
        began = time.monotonic()
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": keys[0], "target": None}]))
        if not check("ok" in started, "%s: started: %s" % (case.name, started)):
            return
        run = started["ok"]["id"]
        view = {}
        deadline = began + 300
        while view.get("state") not in TERMINAL and time.monotonic() < deadline:
            try:
                view = holder["driver"].call("migration_status", {"id": run}).get("ok", {})
            except (RuntimeError, OSError, ValueError):
                # the proxy killed the driver: the same profile again, and the run goes on
                if not (case.fault and case.fault.fired.wait(30)):
                    raise
                holder["driver"].proc.wait(timeout=30)
                proxy.next_generation()
                case.resumed = proxy.generation
                note("%s: driver killed at %s; started again" % (case.name, case.fault.entry))
                holder["driver"] = Driver(args.driver, profile, env)
                continue
            time.sleep(0.2)
        case.seconds = time.monotonic() - began
        case.state = view.get("state")
        case.entries = proxy.entries(since)
        # kept beside the profile when the test fails
        with open(os.path.join(args.work, case.name.replace(" ", "-") + ".json"), "w") as log:
            json.dump(case.entries, log, indent=0)
        report = holder["driver"].call("migration_report", {"id": run}).get("ok", {})
        case.counts = report.get("run", {}).get("counts", {})
        if case.state != "completed" or case.counts.get("failed"):
            print(json.dumps(report, indent=1)[:4000], flush=True)
    finally:
        proxy.arm(None)
        holder["driver"].close()


def check_destination(args, cyrus, case, digests):
    emails = jmap(args, cyrus, "emails")
    held = {}
    for email in emails:
        held.setdefault(email["sha256"], []).append(email)
    missing = [n for n, d in enumerate(digests) if d not in held]
    twice = [n for n, d in enumerate(digests) if len(held.get(d, [])) > 1]
    extra = [e["id"] for e in emails if e["sha256"] not in set(digests)]
    check(not missing and not twice and not extra,
          "%s: every message once in the destination: missing %s, more than once %s, "
          "extras %s" % (case.name, missing, twice, extra))
    wrong = [e["id"] for e in emails if e["mailboxes"] != [FOLDER]]
    check(not wrong, "%s: every message in %s alone: %s" % (case.name, FOLDER, wrong))


def stored(answer):
    """Messages an Email/import request's answer names as created."""
    try:
        responses = json.loads(answer).get("methodResponses", [])
    except (TypeError, ValueError):
        return 0
    return sum(len(args.get("created") or {}) for name, args, _ in responses
               if name == "Email/import")


def before_first_import(entries, generation):
    """The requests of one driver process up to its first Email/import."""
    out = []
    for entry in entries:
        if entry["generation"] != generation:
            continue
        if entry["imports"]:
            break
        out.append(entry)
    return out


def describe(case, base=None):
    t = tally(case.entries)
    downloads = t["downloads"]
    line = ("%s: %s in %.1f s, %d requests (%d uploads, %d downloads, %d searching queries), "
            "imports %s, methods %s" % (case.name, case.state, case.seconds, t["requests"],
                                        t["uploads"], sum(downloads.values()), t["searches"],
                                        t["imports"], t["methods"]))
    if base:
        b = tally(base.entries)
        line += "; against the uninterrupted run: time %.2fx, requests %.2fx" % (
            case.seconds / base.seconds, t["requests"] / b["requests"])
    note(line)
    return t


def main():
    args, dovecot, cyrus, args.work = imap_into_cyrus_args()
    trust = write_trust(os.path.join(args.work, "trust.pem"), dovecot["CA_FILE"],
                        cyrus["CA_FILE"])
    env = dict(os.environ, SSL_CERT_FILE=trust)
    tls = os.path.dirname(cyrus["CA_FILE"])
    proxy = JmapRecorder(cyrus["JMAP_SESSION_URL"], cyrus["CA_FILE"],
                         os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"))
    try:
        digests = seed_source(dovecot)
        sizes = collections.Counter(len(notice(n)[0]) for n in range(MESSAGES))
        check(max(sizes.values()) == 100 and len(set(digests)) == MESSAGES,
              "the folder: 100 of one size, every message its own bytes: %s" % sizes)

        base = Case("uninterrupted")
        lost = Case("lost answer", second_full_import(), "drop")
        at_import = Case("kill at import", second_full_import(), "kill")
        in_uploads = Case("kill during uploads", upload_of_second_batch(10), "kill")
        for case in (base, lost, at_import, in_uploads):
            migrate(args, env, dovecot, cyrus, proxy, case)
            check(case.state == "completed" and case.counts.get("failed") == 0,
                  "%s: the run completes with nothing failed: %s %s" % (case.name, case.state,
                                                                       case.counts))
            if case.fault:
                check(case.fault.fired.is_set(), "%s: the fault happened" % case.name)
            if case.fault and case.fault.entry and case.fault.entry["imports"]:
                check(stored(case.fault.answer) == BATCH, "%s: Cyrus stored the %d messages "
                      "of the import it answered: %d" % (case.name, BATCH,
                                                        stored(case.fault.answer)))
            check_destination(args, cyrus, case, digests)

        measure = describe(base)
        check(sorted(measure["imports"], reverse=True)[:2] == [BATCH, BATCH],
              "the uninterrupted run imports whole batches of %d: %s" % (BATCH,
                                                                       measure["imports"]))
        describe(lost, base)
        resumed = describe(at_import, base)
        most = max(resumed["downloads"].values() or [0])
        check(most <= 2, "kill at import: no destination message downloaded more than twice "
                         "(most %d)" % most)
        check(resumed["requests"] <= 1.5 * measure["requests"],
              "kill at import: the whole run's requests at most 1.5 times the uninterrupted "
              "run's: %d for %d" % (resumed["requests"], measure["requests"]))
        describe(in_uploads, base)
        early = tally(before_first_import(in_uploads.entries, in_uploads.resumed))
        usual = tally(before_first_import(base.entries, base.first))
        check(in_uploads.resumed is not None and early["searches"] == 0 and
              not early["downloads"] and
              early["methods"].get("Email/query", 0) <= usual["methods"].get("Email/query", 0),
              "kill during uploads: the resumed driver searches nothing before its first import: "
              "%d searching queries, %d downloads, %d queries (uninterrupted: %d)" % (
                  early["searches"], sum(early["downloads"].values()),
                  early["methods"].get("Email/query", 0),
                  usual["methods"].get("Email/query", 0)))
        later = tally([e for e in in_uploads.entries if e["generation"] == in_uploads.resumed])
        check(later["searches"] == 0, "kill during uploads: the resumed driver sends no "
              "searching query at all: %d" % later["searches"])
    finally:
        proxy.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
