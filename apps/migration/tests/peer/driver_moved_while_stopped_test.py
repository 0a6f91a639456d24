"""Messages moved at the source while the program is stopped, and a destination folder deleted
during a stop: every message ends once, in exactly the folder the source holds it in.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_moved_while_stopped_test.py --driver PATH --peers DIR --work DIR
      --jmap-check PATH

The source is Dovecot user QUINN: "Same" holds 30 messages of one size and one arrival second
and one of two look-alikes (one Message-ID, Date, arrival and size, other bytes); "Twins" holds
the other look-alike and four more; "Spare" is empty; INBOX holds four. The destination is Cyrus
user KIM, reached through jmap_recorder.py, which breaks the run where a case says. Each case
seeds the source again and migrates the four folders through the driver on a new profile into
the emptied destination; the driver is killed (SIGKILL) at the case's points, the source or the
destination changed while it is down, and the driver started again on the same profile:
  1. killed while the Email/import carrying message M is at Cyrus, M moved Same -> Twins (IMAP
     MOVE: a new UID); killed again once Cyrus answered an Email/set of the refile of M's copy
     (its entry into Twins in one run of the case, its leaving of Same in another), M moved
     back to Same;
  2. killed while the upload of message N is at Cyrus, before its import; N moved to INBOX;
  3. the Email/import carrying N lost on its way to Cyrus and the driver killed; N moved to
     INBOX;
  4. killed once message P was copied into Same; Spare's empty mailbox destroyed at Cyrus and P
     moved Same -> Spare at the source: Spare is made again and P's copy, never destroyed, is in
     it.
After each, jmap_check.py alone reads Cyrus against what the source holds then: every message
once, byte for byte, in exactly the folder the source holds it in, none in two mailboxes (Cyrus
keeps one Email for a repeated import of the same bytes and adds the mailbox), nothing else; the
run's report counts the source's messages, each verified, nothing failed. From the recorder's
log: in cases 1 and 4 the message whose copy was made before a stop is not imported again; in
cases 2 and 3 N's bytes are not imported into Same, the folder it left, after the stop.
"""

import hashlib
import imaplib
import json
import os
import shutil
import ssl
import sys
import tempfile
import time
import uuid

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import (RESULTS, imap_into_cyrus_args, run_main, check,  # noqa: E402
                                  write_trust)
from driver_pop3_test import TERMINAL, Driver, add_account, settings, note  # noqa: E402
from driver_jmap_moves_test import Source, jmap_check  # noqa: E402
from jmap_recorder import Fault, JmapRecorder  # noqa: E402

FOLDERS = ("Same", "Twins", "Spare", "INBOX")
SAME_SIZE = 30
# Of the messages of one size: the one moved while its import is in doubt, the one whose upload
# or import is cut, and the copied one moved into the folder deleted at Cyrus.
M, N, P = "same-12", "same-20", "same-03"


def message(name, subject, message_id, date, body):
    raw = ("From: Reader <reader@example.test>\r\nTo: Quinn <quinn@example.test>\r\n"
           "Subject: %s\r\nMessage-ID: %s\r\nDate: %s\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n\r\n%s\r\n"
           % (subject, message_id, date, body)).encode()
    return {"name": name, "message_id": message_id, "raw": raw,
            "sha256": hashlib.sha256(raw).hexdigest()}


def seed_messages(tag):
    """(folder, message, arrival) of each message, in the order they are appended."""
    arrival = "05-Mar-2026 09:30:00 +0000"
    date = "Thu, 05 Mar 2026 09:30:00 +0000"
    out = []
    for n in range(SAME_SIZE):
        out.append(("Same", message("same-%02d" % n, "Reading %02d" % n,
                                    "<reading-%02d-%s@stopped.example.test>" % (n, tag), date,
                                    "Meter reading %02d taken; nothing else changed." % n),
                    arrival))
    twin = "<reading-twin-%s@stopped.example.test>" % tag
    out.append(("Same", message("twin-a", "Reading tw", twin, date,
                                "Meter reading tw taken; nothing else changed."), arrival))
    out.append(("Twins", message("twin-b", "Reading tw", twin, date,
                                 "Meter reading TW taken; nothing else changed."), arrival))
    for folder in ("Twins", "INBOX"):
        for n in range(4):
            name = "%s-%d" % (folder.lower(), n)
            out.append((folder, message(name, "Note %s" % name,
                                        "<%s-%s@stopped.example.test>" % (name, tag),
                                        "Thu, 05 Mar 2026 10:%02d:00 +0000" % n,
                                        "A note of %s.%s" % (name, " more" * n)),
                        "05-Mar-2026 10:%02d:00 +0000" % n))
    return out


def connect(env):
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]),
                             ssl_context=ssl.create_default_context(cafile=env["CA_FILE"]))
    conn.login(env["QUINN_USER"], env["QUINN_PASS"])
    return conn


def seed_source(env):
    """QUINN's folders emptied and filled; the messages by name."""
    conn = connect(env)
    for folder in FOLDERS:
        if folder == "INBOX":
            status, count = conn.select("INBOX")
            if status == "OK" and int(count[0]):
                conn.store("1:*", "+FLAGS.SILENT", "(\\Deleted)")
                conn.expunge()
            conn.close()
        else:
            conn.delete(folder)
            check(conn.create(folder)[0] == "OK", "folder %s created" % folder)
    messages = {}
    for folder, mail, arrival in seed_messages(uuid.uuid4().hex):
        status, _ = conn.append(folder, "(\\Seen)", '"%s"' % arrival, mail["raw"])
        check(status == "OK", "APPEND of %s into %s" % (mail["name"], folder))
        messages[mail["name"]] = mail
    conn.logout()
    return messages


def move_at_source(env, mail, source_folder, target_folder):
    """The message of those bytes moved by IMAP MOVE (Dovecot gives it a new UID)."""
    conn = connect(env)
    conn.select(source_folder)
    status, found = conn.uid("SEARCH", "HEADER", "Message-ID", '"%s"' % mail["message_id"])
    moved = False
    for uid in found[0].split() if status == "OK" and found and found[0] else []:
        status, data = conn.uid("FETCH", uid, "(BODY.PEEK[])")
        body = next((part[1] for part in data if isinstance(part, tuple)), b"")
        if status == "OK" and hashlib.sha256(body).hexdigest() == mail["sha256"]:
            moved = conn.uid("MOVE", uid, target_folder)[0] == "OK"
            break
    conn.logout()
    check(moved, "%s moved from %s to %s at the source" % (mail["name"], source_folder,
                                                          target_folder))


def source_holds(env):
    """What the source holds now, read back: sha256 -> its folders."""
    conn = connect(env)
    held = {}
    for folder in FOLDERS:
        status, count = conn.select(folder, readonly=True)
        if status != "OK" or not int(count[0]):
            continue
        status, data = conn.uid("FETCH", "1:*", "(BODY.PEEK[])")
        for part in data if status == "OK" else []:
            if isinstance(part, tuple):
                held.setdefault(hashlib.sha256(part[1]).hexdigest(), []).append(folder)
        conn.close()
    conn.logout()
    return held


def imported(entries, entry):
    """(sha256, mailboxIds) of each message an Email/import of the log carries, its bytes known
    by the upload of its blob among `entries`."""
    blobs = {e["blobId"]: e["sha256"] for e in entries
             if e["kind"] == "upload" and e.get("blobId")}
    return [(blobs.get(email.get("blobId")), email.get("mailboxIds") or {})
            for name, args in entry["calls"] if name == "Email/import"
            for email in (args.get("emails") or {}).values()]


# Triggers run under the proxy's lock: they read its log directly.
def import_of(mail):
    return lambda entry, proxy: any(d == mail["sha256"] for d, _ in imported(proxy.log, entry))


def upload_of(mail):
    return lambda entry, proxy: entry["kind"] == "upload" and entry["sha256"] == mail["sha256"]


def refile_of(state, leaving):
    """An Email/set patching a mailbox of the copy `state["copy"]`: entering it (true), or
    leaving it (null)."""
    def when(entry, proxy):
        patches = [(args.get("update") or {}).get(state.get("copy")) or {}
                   for name, args in entry["calls"] if name == "Email/set"]
        return any(key.startswith("mailboxIds/") and (value is None) == leaving
                   for patch in patches for key, value in patch.items())
    return when


def created_id(fault, entries, mail):
    """The Email id Cyrus gave the message in its answer to the import the fault broke."""
    keys = [key for name, args in fault.entry["calls"] if name == "Email/import"
            for key in (args.get("emails") or {})]
    carried = dict(zip(keys, (d for d, _ in imported(entries, fault.entry))))
    try:
        answers = json.loads(fault.answer).get("methodResponses", [])
    except (TypeError, ValueError):
        return None
    return next((made.get("id") for name, args, _ in answers if name == "Email/import"
                 for key, made in (args.get("created") or {}).items()
                 if carried.get(key) == mail["sha256"]), None)


def imports_after(case, mail):
    """The Email/import requests the resumed drivers sent carrying the message, with its
    mailboxIds in each."""
    return [boxes for e in case.entries if e["generation"] > case.first
            for d, boxes in imported(case.entries, e) if d == mail["sha256"]]


class Stop:
    """Where the driver is killed (the recorder's fault action), and what changes while it is
    down: during(stop, proxy)."""

    def __init__(self, what, when, during, action="kill"):
        self.what, self.when, self.during, self.action = what, when, during, action
        self.fault = None


class Case:
    def __init__(self, name, stops, after=None):
        self.name, self.stops, self.after = name, stops, after
        self.state, self.counts, self.entries, self.first = None, {}, [], None
        self.seconds = 0.0


def migrate(args, env, dovecot, cyrus, proxy, case):
    """One whole run of the folders on a new profile through the proxy; at each of the case's
    stops the driver is killed, the stop's changes made and the driver started again on the same
    profile, until the run ends."""
    jmap_check(args, cyrus, "KIM", "wipe")
    profile = tempfile.mkdtemp(prefix="profile-", dir=args.work)
    holder = {"driver": Driver(args.driver, profile, env)}
    pending = list(case.stops)

    def arm():
        if pending:
            pending[0].fault = proxy.arm(Fault(pending[0].when, pending[0].action,
                                               lambda: holder["driver"].kill()))
    try:
        driver = holder["driver"]
        target = add_account(driver, settings("Tarvexo", "kim@example.test", {
            "jmap_session_url": proxy.session_url}), cyrus["KIM_USER"], cyrus["KIM_PASS"], True)
        source = add_account(driver, settings("Imap", "quinn@example.test", {
            "imap_host": "%s:%s" % (dovecot["TLS_NAME"], dovecot["IMAPS_PORT"]),
            "smtp_host": ""}), dovecot["QUINN_USER"], dovecot["QUINN_PASS"], False)
        if not (target and source):
            return
        pair = {"source": source["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair).get("ok", {})
        keys = [c["key"] for c in catalog.get("collections", [])
                if c["key"] in {"mail:" + f for f in FOLDERS}]
        if not check(len(keys) == len(FOLDERS), "%s: every folder is offered: %s"
                     % (case.name, catalog)):
            return
        arm()
        since = proxy.mark()
        case.first = proxy.generation
        began = time.monotonic()
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": k, "target": None} for k in keys]))
        if not check("ok" in started, "%s: started: %s" % (case.name, started)):
            return
        run = started["ok"]["id"]
        view = {}
        while view.get("state") not in TERMINAL and time.monotonic() < began + 180:
            try:
                view = holder["driver"].call("migration_status", {"id": run}).get("ok", {})
            except (RuntimeError, OSError, ValueError):
                # killed by the proxy: the stop's changes, then the same profile again
                stop = pending.pop(0) if pending else None
                if not (stop and stop.fault.fired.wait(30)):
                    raise
                holder["driver"].proc.wait(timeout=30)
                note("%s: driver killed %s" % (case.name, stop.what))
                stop.during(stop, proxy)
                proxy.next_generation()
                arm()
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
        for stop in case.stops:
            check(stop.fault is not None and stop.fault.fired.is_set(),
                  "%s: the driver was killed %s" % (case.name, stop.what))
    finally:
        proxy.arm(None)
        holder["driver"].close()


def check_destination(args, cyrus, dovecot, case, messages):
    """jmap_check alone, against what the source holds at the end."""
    names = {m["sha256"]: m["name"] for m in messages.values()}
    label = lambda digest: names.get(digest, digest[:12])
    source = source_holds(dovecot)
    check(len(source) == len(messages) and all(len(f) == 1 for f in source.values()),
          "%s: the source holds each message once: %s" % (
              case.name, sorted((label(d), f) for d, f in source.items())))
    roles = {m["path"]: m["role"] for m in jmap_check(args, cyrus, "KIM", "mailboxes")}
    copies = {}
    for email in jmap_check(args, cyrus, "KIM", "emails"):
        folders = sorted("INBOX" if roles.get(p) == "inbox" else p for p in email["mailboxes"])
        copies.setdefault(email["sha256"], []).append(folders)
    missing = sorted(label(d) for d in source if d not in copies)
    twice = sorted(label(d) for d, c in copies.items() if len(c) > 1)
    extra = sorted(label(d) for d in copies if d not in source)
    check(not missing and not twice and not extra,
          "%s: every source message once at Cyrus, byte for byte: missing %s, more than once "
          "%s, other bytes %s" % (case.name, missing, twice, extra))
    two = sorted((label(d), c) for d, c in copies.items() if any(len(f) > 1 for f in c))
    check(not two, "%s: no message in two mailboxes: %s" % (case.name, two))
    misplaced = sorted((label(d), c, source[d]) for d, c in copies.items()
                       if d in source and c[0] != sorted(source[d]))
    check(not misplaced, "%s: each in the folder the source holds it in (message, at Cyrus, "
          "at the source): %s" % (case.name, misplaced))
    counts = case.counts
    check(case.state == "completed" and counts.get("failed") == 0 and
          counts.get("total") == len(source) and counts.get("verified") == len(source),
          "%s: the run completes, its report counting the source's %d messages, each verified, "
          "nothing failed: %s %s" % (case.name, len(source), case.state, counts))


def moved_twice(env, messages, leaving):
    """Case 1: M moved Same -> Twins while its import is in doubt, and back once the refile of
    its copy is answered."""
    mail = messages[M]
    state = {}

    def first(stop, proxy):
        state["copy"] = created_id(stop.fault, proxy.entries(), mail)
        check(state["copy"] is not None,
              "Cyrus stored M in the import the kill cut: %s" % stop.fault.answer)
        move_at_source(env, mail, "Same", "Twins")

    def after(case):
        again = imports_after(case, mail)
        check(not again, "%s: M, stored by the import the first kill cut, is not imported again: "
              "%s" % (case.name, again))

    what = "once the %s of M's copy is answered" % ("leaving of Same" if leaving else
                                                    "entry into Twins")
    return [Stop("while M's import is at Cyrus", import_of(mail), first),
            Stop(what, refile_of(state, leaving),
                 lambda stop, proxy: move_at_source(env, mail, "Twins", "Same"))], after


def cut_before_import(env, cyrus, args, messages, upload):
    """Cases 2 and 3: N's upload at Cyrus, or its import lost on the way there, at the kill; N
    moved to INBOX."""
    mail = messages[N]

    def after(case):
        same = next(m["id"] for m in jmap_check(args, cyrus, "KIM", "mailboxes")
                    if m["path"] == "Same")
        into_same = [boxes for boxes in imports_after(case, mail) if boxes.get(same)]
        what = ("%s: after the stop, N's bytes are not imported into Same, the folder it left "
                "(%d such imports)" % (case.name, len(into_same)))
        check(not into_same, what)

    if upload:
        stop = Stop("while N's upload is at Cyrus", upload_of(mail), None)
    else:
        stop = Stop("with N's import lost on its way", import_of(mail), None, "cut")
    stop.during = lambda stop, proxy: move_at_source(env, mail, "Same", "INBOX")
    return [stop], after


def folder_deleted(env, cyrus, args, messages):
    """Case 4: Spare's mailbox destroyed at Cyrus during a stop, the copied P moved into Spare
    at the source."""
    mail = messages[P]
    state = {}

    def copies():
        return [e for e in jmap_check(args, cyrus, "KIM", "emails")
                if e["sha256"] == mail["sha256"]]

    def during(stop, proxy):
        before = copies()
        check([c["mailboxes"] for c in before] == [["Same"]],
              "P is copied into Same before the stop: %s" % before)
        state["copy"] = before[0]["id"] if before else None
        spare = next(m["id"] for m in jmap_check(args, cyrus, "KIM", "mailboxes")
                     if m["path"] == "Spare")
        gone = Source(cyrus, "KIM").call("Mailbox/set", {"destroy": [spare],
                                                         "onDestroyRemoveEmails": False})
        check(gone.get("destroyed") == [spare], "the empty Spare destroyed at Cyrus: %s" % gone)
        move_at_source(env, mail, "Same", "Spare")

    def after(case):
        now = [(c["id"], c["mailboxes"]) for c in copies()]
        again = imports_after(case, mail)
        check(state.get("copy") and now == [(state["copy"], ["Spare"])] and not again,
              "%s: Spare made again, holding the copy P had before the stop (%s), not imported "
              "again: %s, imports %s" % (case.name, state.get("copy"), now, again))
    # Twins goes up after Same is verified
    return [Stop("at the first upload of Twins", upload_of(messages["twins-0"]), during)], after


def main():
    args, dovecot, cyrus, args.work = imap_into_cyrus_args()
    trust = write_trust(os.path.join(args.work, "trust.pem"), dovecot["CA_FILE"],
                        cyrus["CA_FILE"])
    env = dict(os.environ, SSL_CERT_FILE=trust)
    tls = os.path.dirname(cyrus["CA_FILE"])
    proxy = JmapRecorder(cyrus["JMAP_SESSION_URL"], cyrus["CA_FILE"],
                         os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"))
    cases = [
        ("moved during two stops, killed at the refile's entry",
         lambda ms: moved_twice(dovecot, ms, leaving=False)),
        ("moved during two stops, killed at the refile's leaving",
         lambda ms: moved_twice(dovecot, ms, leaving=True)),
        ("upload cut, moved to INBOX",
         lambda ms: cut_before_import(dovecot, cyrus, args, ms, True)),
        ("import lost on its way, moved to INBOX",
         lambda ms: cut_before_import(dovecot, cyrus, args, ms, False)),
        ("destination folder deleted", lambda ms: folder_deleted(dovecot, cyrus, args, ms)),
    ]
    try:
        for name, make in cases:
            messages = seed_source(dovecot)
            case = Case(name, *make(messages))
            migrate(args, env, dovecot, cyrus, proxy, case)
            note("%s: %s in %.1f s, %s" % (name, case.state, case.seconds, case.counts))
            check_destination(args, cyrus, dovecot, case, messages)
            if case.after:
                case.after(case)
    finally:
        proxy.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
