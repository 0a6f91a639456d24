"""An IMAP message moved during the run, after its folder was listed, into a folder listed
later, and another moved into the last-listed folder while the run reads what changed since
the listing: each arrives once, in its new folder, and is not reported failed. After the
listing each folder is asked its STATUS, never searched whole again, and the copy of a folder
found settled begins before the last folder's STATUS of the last round.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_imap_moves_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

Source: Dovecot user PIA with the folders Alpha, Beta and Gamma (listed in that order), reached
through a proxy of this script that passes every byte on and watches the client's commands.
When the run first selects Beta (Alpha is listed by then), the proxy moves one of Alpha's
messages into Gamma over a connection of its own, before it passes the SELECT on; Dovecot gives
the message a new UID there. A look-alike of that message (the same Message-ID and arrival
time, other bytes) stays in Beta. At the run's first STATUS (the listing is done by then) the
proxy moves Beta's other message into Gamma the same way.
Destination: Cyrus user CAROL, read on its own by tests/peers/jmap_check.py: every message once,
byte for byte, in the folder the source holds it in at the end.
"""

import hashlib
import imaplib
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import uuid

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, imap_into_cyrus_args, run_main, check, make_ca, write_trust  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402
from driver_sign_in_refusal_test import SignInProxy  # noqa: E402

FOLDERS = ("Alpha", "Beta", "Gamma")
SELECT_BETA = re.compile(rb'^\S+ SELECT "?Beta"?\r\n$', re.IGNORECASE)
SELECT = re.compile(rb'^\S+ SELECT "?([^"\r]*)"?\r\n$', re.IGNORECASE)
STATUS = re.compile(rb'^\S+ STATUS "?([^" ]*)"? ', re.IGNORECASE)
WHOLE_SEARCH = re.compile(rb'^\S+ UID SEARCH (RETURN \(ALL\) )?UID 1:\*\r\n$', re.IGNORECASE)
BODY_FETCH = re.compile(rb'^\S+ UID FETCH \S+ \(.*BODY\.PEEK\[\]\)\r\n$', re.IGNORECASE)


class WatchingProxy(SignInProxy):
    """The sign-in proxy refusing nothing: each client command line is shown to `watch` before
    it is passed on (the proxy judges every line as a possible sign-in first)."""

    def __init__(self, upstream_port, upstream_ca, cert, key, watch):
        self.watch = watch
        super().__init__("imap", upstream_port, upstream_ca, cert, key)

    def _is_sign_in(self, line):
        self.watch(line)
        return False


def connect(env):
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]),
                             ssl_context=ssl.create_default_context(cafile=env["CA_FILE"]))
    conn.login(env["PIA_USER"], env["PIA_PASS"])
    return conn


def eml(subject, message_id, body):
    return ("From: Ann <ann@example.org>\r\nTo: Pia <pia@example.test>\r\nSubject: %s\r\n"
            "Message-ID: %s\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
            % (subject, message_id, body)).encode()


def seed_source(env):
    """PIA's three folders, emptied and filled; (folder, raw) of each message, and the
    Message-IDs of the one that moves during the listing and of the one that moves after it."""
    conn = connect(env)
    for name in FOLDERS:
        conn.delete(name)
        check(conn.create(name)[0] == "OK", "folder %s created" % name)
    tag = uuid.uuid4().hex
    moving = "<moving-%s@moves.example.test>" % tag
    messages = [
        ("Alpha", eml("first", "<a1-%s@moves.example.test>" % tag, "Stays in Alpha.")),
        ("Alpha", eml("minutes", moving, "The list copy, which moves to Gamma.")),
        ("Alpha", eml("third", "<a3-%s@moves.example.test>" % tag, "Stays in Alpha too.")),
        ("Beta", eml("minutes", moving, "The direct copy, which stays.")),
        ("Beta", eml("fourth", "<b1-%s@moves.example.test>" % tag, "Moves to Gamma later.")),
        ("Gamma", eml("fifth", "<g1-%s@moves.example.test>" % tag, "Was in Gamma.")),
    ]
    for folder, raw in messages:
        status, _ = conn.append(folder, "(\\Seen)", '"01-Dec-2026 10:00:00 +0000"', raw)
        check(status == "OK", "APPEND into %s" % folder)
    conn.logout()
    return messages, moving, "<b1-%s@moves.example.test>" % tag


def main():
    args, dovecot, cyrus, work = imap_into_cyrus_args()
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), ca, cyrus["CA_FILE"])
    messages, moving, late = seed_source(dovecot)
    checker = ["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
               cyrus["JMAP_SESSION_URL"], "--user", cyrus["CAROL_USER"], "--password",
               cyrus["CAROL_PASS"], "--cafile", cyrus["CA_FILE"]]

    def jmap(verb):
        done = subprocess.run(checker + [verb], capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError("jmap_check %s: %s" % (verb, done.stderr.strip()))
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    state = {"armed": False, "moved": None, "moved_late": None}
    # Per folder: the whole searches (from UID 1) and the STATUS commands the run sent; in
    # order, each STATUS and message read.
    seen = {"selected": None, "whole": {}, "status": {}, "order": []}
    lock = threading.Lock()

    def move(source_folder, message_id):
        """The message of `message_id` in `source_folder` into Gamma, over a connection of
        this script's own; whether it moved."""
        conn = connect(dovecot)
        conn.select(source_folder)
        status, found = conn.uid("SEARCH", "HEADER", "Message-ID", '"%s"' % message_id)
        uids = found[0].split() if status == "OK" and found and found[0] else []
        moved = False
        if len(uids) == 1:
            uid = uids[0].decode()
            copied = conn.uid("COPY", uid, "Gamma")[0] == "OK"
            deleted = conn.uid("STORE", uid, "+FLAGS.SILENT", "(\\Deleted)")[0] == "OK"
            moved = copied and deleted and conn.expunge()[0] == "OK"
        conn.logout()
        return moved

    def move_once(line):
        """On the run's first SELECT of Beta: Alpha's copy of the moving message into Gamma.
        On its first STATUS: Beta's other message into Gamma."""
        with lock:
            if not state["armed"]:
                return
            selected, asked = SELECT.match(line), STATUS.match(line)
            if selected:
                seen["selected"] = selected.group(1).decode()
            elif WHOLE_SEARCH.match(line):
                folder = seen["selected"]
                seen["whole"][folder] = seen["whole"].get(folder, 0) + 1
            elif asked:
                folder = asked.group(1).decode()
                seen["status"][folder] = seen["status"].get(folder, 0) + 1
                seen["order"].append("status")
            elif BODY_FETCH.match(line):
                seen["order"].append("read")
            if state["moved"] is None and SELECT_BETA.match(line):
                state["moved"] = False
                state["moved"] = move("Alpha", moving)
            elif state["moved_late"] is None and asked:
                state["moved_late"] = False
                state["moved_late"] = move("Beta", late)

    proxy = WatchingProxy(int(dovecot["IMAPS_PORT"]), dovecot["CA_FILE"], cert, key, move_once)
    jmap("wipe")
    driver = Driver(args.driver, os.path.join(work, "profile"),
                    dict(os.environ, SSL_CERT_FILE=trust))
    try:
        target = add_account(driver, settings("Tarvexo", "carol@example.test", {
            "jmap_session_url": cyrus["JMAP_SESSION_URL"]}), cyrus["CAROL_USER"],
            cyrus["CAROL_PASS"], True)
        source = add_account(driver, settings("Imap", "pia@example.test", {
            "imap_url": "imaps://127.0.0.1:%d" % proxy.port}), dovecot["PIA_USER"],
            dovecot["PIA_PASS"], False)
        if not (target and source):
            return
        pair = {"source": source["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair, timeout=120)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        wanted = {"mail:" + f for f in FOLDERS}
        keys = {c["key"] for c in catalog["ok"]["collections"]}
        check(wanted <= keys, "every folder is offered: %s" % catalog["ok"]["collections"])

        note("the run, with a message of Alpha moved into Gamma once Alpha is listed and one "
             "of Beta moved into Gamma once the listing is done")
        with lock:
            state["armed"] = True
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": k, "target": None} for k in sorted(wanted & keys)]), timeout=120)
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        check(state["moved"] is True and state["moved_late"] is True,
              "the messages moved during the run: %s" % state)
        check(seen["whole"] == {f: 1 for f in FOLDERS},
              "each folder searched whole once, by its listing: %s" % seen["whole"])
        check(set(seen["status"]) == set(FOLDERS),
              "after the listing each folder is asked its STATUS: %s" % seen["status"])
        steps = seen["order"]
        check("read" in steps and "status" in steps and
              steps.index("read") < len(steps) - 1 - steps[::-1].index("status"),
              "a message is read for its copy before the rounds' last STATUS: %s" % steps)
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        counts = view.get("counts", {})
        check(view.get("state") == "completed" and not report.get("failures"),
              "completed with nothing failed: %s %s" % (view.get("state"),
                                                         report.get("failures")))
        check(counts.get("total") == len(messages) and counts.get("verified") == len(messages),
              "each message counted once: %s" % counts)

        # Where the source holds each message now.
        expected = []
        for folder, raw in messages:
            if b"which moves to Gamma" in raw or b"Moves to Gamma later" in raw:
                folder = "Gamma"
            expected.append({"sha256": hashlib.sha256(raw).hexdigest(), "mailboxes": [folder]})
        held = [{"sha256": e["sha256"], "mailboxes": sorted(e["mailboxes"])}
                for e in jmap("emails")]
        order = lambda e: (e["sha256"], e["mailboxes"])
        check(sorted(held, key=order) == sorted(expected, key=order),
              "the destination holds every message once, where the source holds it:\n"
              "  held     %s\n  expected %s" % (sorted(held, key=order),
                                               sorted(expected, key=order)))
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
