"""A Gmail mailbox moved through the command driver into Cyrus, which refuses some of its label
names and holds a message in at most 20 mailboxes.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_cyrus_limits_test.py --driver PATH --fixtures DIR --google DIR --peers DIR
      --work DIR

The source is the scripted Google service (signed in at the identity fixture through the
browser stand-in) with the labels "Work", 'Offer "Q1"' and "50% off" (names Cyrus refuses as
invalid mailbox names, per mailbox, with serverFail) and 22 labels more that one message
carries beside the inbox and "Work". The destination is Cyrus user LARS, emptied first and read
back by tests/peers/jmap_check.py alone. Every mail collection is selected, in the catalog's
order. Twice on one profile, the run must end completed_with_errors well inside one wait of the
run (60 s), never waiting: each refused label failed by its name with Cyrus's reason, every
other collection complete; each message once at the destination, the one of 25 folders in 20
of them (the inbox first, then in the order of the selection) with the names of the other five
as keywords, not failed.
"""

import argparse
import json
import os
import random
import shutil
import ssl
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, HERE)
from driver_accounts_test import RESULTS, keyword_of, run_main, check, make_ca, read_env, write_trust  # noqa: E402
from driver_microsoft_test import control, start_fixture  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, Jmap, note  # noqa: E402
from driver_refused_name_test import READ_ONLY, google_driver_env  # noqa: E402

CLIENT_ID = "4096-limits-run.apps.googleusercontent.com"
EMAIL = "lars@example.net"
REFUSED = ['Offer "Q1"', "50% off"]
# Cyrus's maxMailboxesPerEmail.
MOST = 20
# The run's wait after a failure that may pass, which a refused name must never cost.
WAIT = 60
TAGS = [{"id": "Label_%d" % (10 + n), "name": "Tag %02d" % n, "type": "user"} for n in range(22)]
LABELS = [{"id": "Label_1", "name": "Work", "type": "user"},
          {"id": "Label_2", "name": REFUSED[0], "type": "user"},
          {"id": "Label_3", "name": REFUSED[1], "type": "user"}] + TAGS
# (tag, labelIds)
MESSAGES = [("inbox", ["INBOX"]), ("work", ["Label_1"]), ("offer", ["Label_2"]),
            ("percent", ["Label_3", "Label_1"]),
            ("many", ["INBOX", "Label_1"] + [t["id"] for t in TAGS])]


def eml(tag):
    return ("From: Ann <ann@example.org>\r\nTo: Lars <%s>\r\nSubject: %s\r\n"
            "Message-ID: <%s@limits.example.org>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "\r\nBody of %s.\r\n" % (EMAIL, tag, tag, tag))


def expected_of(selected, inbox_path):
    """{message id: (mailbox paths, keywords)}: the folders of each message's labels that the
    destination takes (the inbox first, then in the order of `selected`, the catalog's names),
    the rest as keywords."""
    names = {l["id"]: l["name"] for l in LABELS}
    out = {}
    for tag, labels in MESSAGES:
        folders = [names[l] for l in labels if l in names and names[l] not in REFUSED]
        if "INBOX" in labels:
            folders.append("Inbox")
        folders.append("All Mail")
        ordered = sorted(folders, key=lambda f: (f != "Inbox", selected.index(f)))
        kept, left = ordered[:MOST], ordered[MOST:]
        keywords = {keyword_of(names[l]) for l in labels if l in names}
        keywords |= {keyword_of(f) for f in left}
        keywords.add("$seen")
        paths = sorted(inbox_path if f == "Inbox" else f for f in kept)
        out["<%s@limits.example.org>" % tag] = (paths, sorted(keywords))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--google", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), ca, cyrus["CA_FILE"])
    context = ssl.create_default_context(cafile=ca)
    jmap = Jmap(cyrus, cyrus["LARS_USER"], cyrus["LARS_PASS"])
    servers = []
    driver = None
    try:
        identity, identity_origin = start_fixture(
            os.path.join(args.fixtures, "identity_fixture.py"), work, "identity", cert, key)
        google, google_origin = start_fixture(os.path.join(args.google, "google_fixture.py"),
                                              work, "google", cert, key)
        servers = [identity, google]
        control(context, identity_origin + "/_scenario", json.dumps({
            "user": {"sub": "3047293847561029" + str(random.randint(10000, 99999)),
                     "email": EMAIL, "email_verified": True},
            "token": {"token_type": "Bearer", "expires_in": 3599, "scope": " ".join(READ_ONLY),
                      "refresh_token": "1//rt-" + uuid.uuid4().hex}}))
        control(context, google_origin + "/_scenario", json.dumps({
            "email": EMAIL, "scopes": READ_ONLY, "labels": LABELS,
            "messages": [{"id": tag, "threadId": "t" + tag, "labelIds": labels,
                          "internalDate": str(1764583200000 + n * 1000), "eml": eml(tag)}
                         for n, (tag, labels) in enumerate(MESSAGES)]}))
        env = google_driver_env(args.fixtures, work, ca, trust, CLIENT_ID, identity_origin,
                                google_origin)
        check(jmap.wipe(), "the destination is empty")
        driver = Driver(args.driver, os.path.join(work, "profile"), env)
        target = driver.call("account_add", {
            "settings": {"kind": "Tarvexo", "email": "lars@example.test",
                         "display_name": "Lars", "colour": "#3366cc", "sync_window": "All",
                         "endpoints": {"jmap_session_url": cyrus["JMAP_SESSION_URL"]}},
            "destination": True, "attemptId": "attempt-" + uuid.uuid4().hex,
            "credentials": {"Password": {"username": cyrus["LARS_USER"],
                                         "password": cyrus["LARS_PASS"]}}}, timeout=120)
        source = driver.call("account_google", {"id": None, "email": EMAIL}, timeout=120)
        if not (check("ok" in target, "destination added: %s" % target) and
                check(source.get("ok", {}).get("kind") == "Gmail",
                      "Google account signed in: %s" % source)):
            return
        pair = {"source": source["ok"]["id"], "target": target["ok"]["id"]}
        inbox_path = next(b["path"] for b in jmap._run("mailboxes") if b.get("role") == "inbox")
        for attempt in ("first run", "second run"):
            note(attempt)
            catalog = driver.call("migration_catalog", pair, timeout=120)
            if not check("ok" in catalog, "%s: catalog: %s" % (attempt, catalog)):
                return
            mail = [c for c in catalog["ok"]["collections"] if c.get("kind") == "mail"]
            started_at = time.monotonic()
            started = driver.call("migration_start", dict(pair, selections=[
                {"key": c["key"], "target": None} for c in mail]), timeout=120)
            if not check("ok" in started, "%s: started: %s" % (attempt, started)):
                return
            run = started["ok"]["id"]
            states = set()
            deadline = started_at + 300
            view = {}
            while time.monotonic() < deadline:
                view = driver.call("migration_status", {"id": run}).get("ok", {})
                states.add(view.get("state"))
                if view.get("state") in TERMINAL:
                    break
                time.sleep(0.2)
            elapsed = time.monotonic() - started_at
            note("%s rested after %.1f s" % (attempt, elapsed))
            check(view.get("state") == "completed_with_errors",
                  "%s ends completed_with_errors: %s" % (attempt, view))
            check("waiting" not in states and elapsed < WAIT,
                  "%s never waits: %s in %.1f s" % (attempt, sorted(map(str, states)), elapsed))
            report = driver.call("migration_report", {"id": run}).get("ok", {})
            failures = [f.get("reason", "") for f in report.get("failures", [])]
            for name in REFUSED:
                named = [r for r in failures if r.startswith(
                    'The destination refused the folder name "%s": ' % name)]
                check(len(named) == 1 and "Invalid mailbox name" in named[0],
                      "%s: %s failed by its name with Cyrus's reason: %s" % (attempt, name,
                                                                             failures))
            check(len(failures) == len(REFUSED), "%s: nothing else failed: %s" % (attempt,
                                                                                  failures))
            counts = view.get("counts", {})
            check(counts.get("verified") == len(MESSAGES) and
                  counts.get("failed") == len(REFUSED),
                  "%s: every message verified: %s" % (attempt, counts))
            notes = report.get("notes", [])
            check(any("at most %d folders" % MOST in n for n in notes),
                  "%s: a note names the folder limit: %s" % (attempt, notes))
            expected = expected_of([c["name"] for c in mail], inbox_path)
            emails = jmap._run("emails")
            held = {}
            for e in emails:
                held.setdefault("<%s>" % e["messageId"][0], []).append(
                    (sorted(e["mailboxes"]), sorted(e["keywords"])))
            for message_id, wanted in sorted(expected.items()):
                check(held.get(message_id) == [wanted],
                      "%s: %s once, in %d folders: %s for %s" % (
                          attempt, message_id, len(wanted[0]), held.get(message_id), wanted))
            check(len(emails) == len(MESSAGES), "%s: %d messages at the destination" %
                  (attempt, len(emails)))
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
        for proc in servers:
            proc.terminate()
            proc.wait()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
