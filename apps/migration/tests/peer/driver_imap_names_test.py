"""An IMAP mailbox whose keywords and folder names the destination cannot take as they are, moved
into a Tarvexo account through the command driver, then migrated a second time.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_imap_names_test.py --driver PATH --peers DIR --work DIR

The source is Dovecot user TOVE, added without any SMTP server (the form's outgoing field left
empty) and signed in to again between the runs. Her folders are separated by ".": "A/B" there is
one folder beside B inside A (her INBOX is left alone: see tests/peers/dovecot.sh). Its messages carry
keywords spelled like the flags' own keywords ("$Seen", "$Draft", "$Flagged", which are no flags
in IMAP), keywords in mixed case and one holding "&".
The destination is Cyrus user NORA, emptied first and read back by tests/peers/jmap_check.py
alone: every message once, byte for byte, in its folder ("A/B" beside A > B), its flags as the
flags' keywords and every other keyword in the documented mapping, never as a flag. A second run
over the same mailbox finds everything present and changes nothing at the destination. After one
copy is deleted at the destination, a third run copies that message again, once, beside the
other copies as they were, and reports nothing failed.
"""

import hashlib
import imaplib
import os
import shutil
import ssl
import sys
import uuid

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, imap_into_cyrus_args, keyword_of, run_main, check, write_trust  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402

SLASH = "\u2215"
# (IMAP folder, destination path, flags and keywords as appended, keywords the destination holds)
MESSAGES = [
    ("A", "A", ["\\Seen", "$Seen", "ProjectX"], ["$seen", keyword_of("$Seen"), "projectx"]),
    ("A", "A", ["\\Flagged", "$Draft", "R&D"], ["$flagged", keyword_of("$Draft"), keyword_of("R&D")]),
    ("A.B", "A/B", ["\\Answered", "$Forwarded", "$MDNSent"], ["$answered", "$forwarded", "$mdnsent"]),
    ("A/B", "A" + SLASH + "B", ["$Flagged", "ToDo"], [keyword_of("$Flagged"), "todo"]),
]


def eml(folder):
    return ("From: Ann <ann@example.org>\r\nTo: Tove <tove@example.test>\r\nSubject: in %s\r\n"
            "Message-ID: <%s@names.example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nFiled in %s.\r\n"
            % (folder, uuid.uuid4().hex, folder)).encode()


def seed_source(env):
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]),
                             ssl_context=ssl.create_default_context(cafile=env["CA_FILE"]))
    conn.login(env["TOVE_USER"], env["TOVE_PASS"])
    for name in ('"A/B"', '"A.B"', '"A"'):
        conn.delete(name)
    for name in ('"A"', '"A.B"', '"A/B"'):
        check(conn.create(name)[0] == "OK", "folder %s created" % name)
    status, listed = conn.list()
    check(any(b'"." A/B' in line for line in listed) and
          any(b'"." A.B' in line for line in listed),
          "the source lists A/B beside B inside A: %s" % listed)
    expected = []
    for folder, path, flags, keywords in MESSAGES:
        raw = eml(folder)
        status, _ = conn.append('"%s"' % folder, "(" + " ".join(flags) + ")",
                                '"01-Dec-2026 10:00:00 +0000"', raw)
        check(status == "OK", "APPEND into %s" % folder)
        expected.append({"sha256": hashlib.sha256(raw).hexdigest(), "mailboxes": [path],
                         "keywords": sorted(keywords)})
    conn.logout()
    return expected


def run_once(driver, pair, what):
    catalog = driver.call("migration_catalog", pair, timeout=120)
    if not check("ok" in catalog, "%s: catalog: %s" % (what, catalog)):
        return {}
    # A collection's key names the source folder by its IMAP name.
    wanted = {"mail:" + folder for folder, _, _, _ in MESSAGES}
    keys = {c["key"] for c in catalog["ok"]["collections"]}
    check(wanted <= keys, "%s: every folder is offered: %s" % (what, catalog["ok"]["collections"]))
    started = driver.call("migration_start", dict(pair, selections=[
        {"key": k, "target": None} for k in sorted(wanted & keys)]), timeout=120)
    if not check("ok" in started, "%s: started: %s" % (what, started)):
        return {}
    run = started["ok"]["id"]
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    check(view.get("state") == "completed" and not report.get("failures"),
          "%s: completed with nothing failed: %s %s" % (what, view, report.get("failures")))
    return view.get("counts", {})


def main():
    args, dovecot, cyrus, work = imap_into_cyrus_args()
    trust = write_trust(os.path.join(work, "trust.pem"), dovecot["CA_FILE"], cyrus["CA_FILE"])
    expected = seed_source(dovecot)
    checker = ["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
               cyrus["JMAP_SESSION_URL"], "--user", cyrus["NORA_USER"], "--password",
               cyrus["NORA_PASS"], "--cafile", cyrus["CA_FILE"]]

    def jmap(verb, *more):
        import json
        import subprocess
        done = subprocess.run(checker + [verb, *more], capture_output=True, text=True,
                              timeout=300)
        if done.returncode != 0:
            raise RuntimeError("jmap_check %s: %s" % (verb, done.stderr.strip()))
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    jmap("wipe")
    driver = Driver(args.driver, os.path.join(work, "profile"), dict(os.environ,
                                                                      SSL_CERT_FILE=trust))
    try:
        target = add_account(driver, settings("Tarvexo", "nora@example.test", {
            "jmap_session_url": cyrus["JMAP_SESSION_URL"]}), cyrus["NORA_USER"],
            cyrus["NORA_PASS"], True)
        # As the form sends a source whose outgoing field was left empty: a migration sends
        # nothing, so no SMTP server is needed, none is stored and none is ever contacted.
        form = settings("Imap", "tove@example.test", {
            "imap_host": "%s:%s" % (dovecot["TLS_NAME"], dovecot["IMAPS_PORT"]),
            "smtp_host": ""})
        source = add_account(driver, form, dovecot["TOVE_USER"], dovecot["TOVE_PASS"], False)
        if not (target and source):
            return
        pair = {"source": source["id"], "target": target["id"]}

        note("run 1: every message once, in its folder, with its keywords")
        counts = run_once(driver, pair, "run 1")
        check(counts.get("verified") == len(MESSAGES), "run 1 verified each message: %s" % counts)
        first = jmap("emails")
        held = sorted(({"sha256": e["sha256"], "mailboxes": e["mailboxes"],
                        "keywords": sorted(k.lower() for k in e["keywords"])} for e in first),
                      key=lambda e: e["sha256"])
        check(held == sorted(expected, key=lambda e: e["sha256"]),
              "the destination holds the source as mapped:\n  held     %s\n  expected %s"
              % (held, sorted(expected, key=lambda e: e["sha256"])))
        paths = sorted(m["path"] for m in jmap("mailboxes") if not m["role"])
        check(paths == ["A", "A/B", "A" + SLASH + "B"],
              "A/B stands beside B inside A: %s" % paths)

        note("signed in again, twice, and the same form added again")
        for attempt in (None, "attempt-" + uuid.uuid4().hex):
            args_ = {"id": source["id"], "credentials": {"Password": {
                "username": dovecot["TOVE_USER"], "password": dovecot["TOVE_PASS"]}}}
            if attempt:
                args_["attemptId"] = attempt
            again = driver.call("account_connect", args_, timeout=120)
            check("ok" in again, "signed in again without an SMTP server (%s): %s" %
                  ("set-up attempt" if attempt else "direct", again))
        same = add_account(driver, form, dovecot["TOVE_USER"], dovecot["TOVE_PASS"], False)
        check(same and same["id"] == source["id"], "the same source is found again: %s" % same)
        listed = driver.call("accounts_list", {}).get("ok", [])
        check([a["kind"] for a in listed].count("Imap") == 1, "one IMAP account: %s" % listed)

        note("run 2: the same mailbox again")
        counts = run_once(driver, pair, "run 2")
        check(counts.get("total") == len(MESSAGES) and counts.get("failed") == 0,
              "run 2 settled each message: %s" % counts)
        check(jmap("emails") == first, "run 2 changed nothing at the destination")

        note("run 3: the same mailbox again, after one copy was deleted at the destination")
        deleted = first[len(first) // 2]
        jmap("destroy", "--id", deleted["id"])
        counts = run_once(driver, pair, "run 3")
        check(counts.get("verified") == len(MESSAGES) and counts.get("failed") == 0,
              "run 3 verified each message: %s" % counts)
        # Cyrus names an Email by its bytes: the copy made again is the one deleted, as it was.
        by_id = lambda emails: sorted(emails, key=lambda e: e["id"])
        third = jmap("emails")
        check(by_id(third) == by_id(first),
              "run 3 copied the deleted message again, once, beside the others as they were:"
              "\n  held %s\n  before %s" % (by_id(third), by_id(first)))
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
