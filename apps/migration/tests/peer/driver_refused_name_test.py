"""A Gmail mailbox moved through the command driver into a destination that refuses one of its
label names.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_refused_name_test.py --driver PATH --fixtures DIR --google DIR --jmap PATH
      --jmap-check PATH --work DIR

The source is the scripted Google service (signed in at the identity fixture through the
browser stand-in) with the labels "Work" and "$Archive"; the destination is the scripted JMAP
server in its mode that refuses a mailbox name beginning with "$" (Mailbox/set notCreated,
invalidProperties). Every collection is selected. The run must end completed_with_errors at
once, never waiting: the "$Archive" collection failed with a text that names the label and says
to rename it, and every other collection complete (All Mail among them), each message once in
the destination (read by tests/peers/jmap_check.py alone).
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, HERE)
from driver_accounts_test import RESULTS, run_main, check, make_ca  # noqa: E402
from driver_microsoft_test import control, start_fixture  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402

CLIENT_ID = "4096-refused-run.apps.googleusercontent.com"
EMAIL = "quinn@example.net"
SCOPE_BASE = "https://www.googleapis.com/auth/"
READ_ONLY = ["openid", "email"] + [SCOPE_BASE + s for s in (
    "gmail.readonly", "calendar.calendarlist.readonly", "calendar.events.readonly",
    "contacts.readonly", "tasks.readonly")]
SCENARIO = "refusedollar"
REFUSED = "$Archive"


def eml(tag):
    return ("From: Ann <ann@example.org>\r\nTo: Quinn <%s>\r\nSubject: %s\r\n"
            "Message-ID: <%s@refused.example.org>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "\r\nBody of %s.\r\n" % (EMAIL, tag, tag, tag))


# (id, labels): one message in a label the destination refuses alone, one in both labels.
MESSAGES = [("inbox", ["INBOX"]), ("work", ["Label_1"]), ("refused", ["Label_2"]),
            ("both", ["INBOX", "Label_1", "Label_2"])]


def google_driver_env(fixtures, work, ca, trust, client_id, identity_origin, google_origin):
    """The driver's environment for the Google stand-ins: the browser stand-in allows the
    sign-in, every Google origin points at the fixtures, `trust` holds the CA."""
    opener = os.path.join(work, "opener")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nexec /usr/bin/python3 -I -B '%s/browser_standin.py' --ca '%s' "
                "--choice allow --answer-file '%s/answer' \"$@\"\n" % (fixtures, ca, work))
    os.chmod(opener, 0o700)
    env = dict(os.environ, SSL_CERT_FILE=trust, QUILLMERE_BROWSER_OPENER=opener,
               QUILLMERE_GOOGLE_DESKTOP_CLIENT=json.dumps(
                   {"installed": {"client_id": client_id, "client_secret": "GOCSPX-run"}}))
    for setting in ("ACCOUNTS", "OAUTH", "OPENID"):
        env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = identity_origin
    for setting in ("GMAIL", "CALENDAR", "PEOPLE", "TASKS"):
        env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = google_origin
    return env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--google", required=True)
    parser.add_argument("--jmap", required=True)
    parser.add_argument("--jmap-check", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    ca, cert, key = make_ca(work)
    context = ssl.create_default_context(cafile=ca)
    servers = []
    driver = None
    try:
        identity, identity_origin = start_fixture(
            os.path.join(args.fixtures, "identity_fixture.py"), work, "identity", cert, key)
        google, google_origin = start_fixture(os.path.join(args.google, "google_fixture.py"),
                                              work, "google", cert, key)
        jmap, jmap_origin = start_fixture(args.jmap, work, "jmap", cert, key)
        servers = [identity, google, jmap]
        control(context, identity_origin + "/_scenario", json.dumps({
            "user": {"sub": "2047293847561029" + str(random.randint(10000, 99999)),
                     "email": EMAIL, "email_verified": True},
            "token": {"token_type": "Bearer", "expires_in": 3599, "scope": " ".join(READ_ONLY),
                      "refresh_token": "1//rt-" + uuid.uuid4().hex}}))
        control(context, google_origin + "/_scenario", json.dumps({
            "email": EMAIL, "scopes": READ_ONLY,
            "labels": [{"id": "Label_1", "name": "Work", "type": "user"},
                       {"id": "Label_2", "name": REFUSED, "type": "user"}],
            "messages": [{"id": tag, "threadId": "t" + tag, "labelIds": labels,
                          "internalDate": str(1764583200000 + n * 1000), "eml": eml(tag)}
                         for n, (tag, labels) in enumerate(MESSAGES)]}))
        env = google_driver_env(args.fixtures, work, ca, ca, CLIENT_ID, identity_origin,
                                google_origin)
        session_url = "%s/%s/session" % (jmap_origin, SCENARIO)
        driver = Driver(args.driver, os.path.join(work, "profile"), env)
        target = add_account(driver, settings("Tarvexo", "quinn@example.test", {
            "jmap_session_url": session_url}), "quinn", "quinn-pass", True)
        source = driver.call("account_google", {"id": None, "email": EMAIL}, timeout=120)
        if not (target and check(source.get("ok", {}).get("kind") == "Gmail",
                                 "Google account signed in: %s" % source)):
            return
        pair = {"source": source["ok"]["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair, timeout=120)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        mail = [c for c in catalog["ok"]["collections"] if c.get("kind") == "mail"]
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": c["key"], "target": None} for c in mail]), timeout=120)
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        states = set()

        def rested(view):
            states.add(view.get("state"))
            return view.get("state") in TERMINAL
        view = wait_until(driver, run, rested, 300)
        check(view.get("state") == "completed_with_errors",
              "the run ends completed_with_errors: %s" % view)
        check("waiting" not in states, "the refusal never made the run wait: %s" % states)
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        failures = report.get("failures", [])
        texts = [json.dumps(f, ensure_ascii=False) for f in failures]
        named = [t for t in texts if '\\"%s\\"' % REFUSED in t or '"%s"' % REFUSED in t]
        check(len(failures) == 1 and len(named) == 1 and "label" in named[0] and
              "Rename the label" in named[0],
              "one failure, the refused label's, naming it and saying to rename it: %s" % texts)
        counts = view.get("counts", {})
        # All Mail holds every message, also the one labelled "$Archive" alone; the failed
        # collection is the one failure counted.
        check(counts.get("verified") == len(MESSAGES) and counts.get("failed") == 1,
              "every message of the other collections verified: %s" % counts)
        done = subprocess.run(["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
                               session_url, "--user", "quinn", "--password", "quinn-pass",
                               "--cafile", ca, "emails"], capture_output=True, text=True,
                              timeout=120)
        check(done.returncode == 0, "jmap_check: %s" % done.stderr)
        tags = {hashlib.sha256(eml(tag).encode()).hexdigest(): tag for tag, _ in MESSAGES}
        held = sorted((tags.get(e["sha256"], e["sha256"]), tuple(e["mailboxes"]))
                      for e in (json.loads(line) for line in done.stdout.splitlines() if line))
        check(held == [("both", ("All Mail", "Inbox", "Work")), ("inbox", ("All Mail", "Inbox")),
                       ("refused", ("All Mail",)), ("work", ("All Mail", "Work"))],
              "each message once, in the folders of its other labels: %s" % held)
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
