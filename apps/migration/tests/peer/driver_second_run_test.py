"""A second migration after the source and the destination changed since the first, through the
command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_second_run_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

Source: Dovecot user KIM with the folders Alpha and Beta. Destination: Cyrus user CAROL. The first
run copies them. Then, as users would: at the source "moved" goes from Alpha to Beta and "kept"
from Beta to Alpha; at the destination the copy of "trashed" is moved to the Trash, the copy of
"destroyed" is destroyed, and the copy of "kept" is filed in a folder "Mine" of the user's as
well. A second run of the same folders on the same profile must complete with nothing failed;
its report tells the copy in the Trash, counts it ("1 copy this program made was deleted at the
destination and stays in its Trash.") and says "1 copy an earlier run made was gone and was copied
again.". jmap_check.py alone must then find at the destination every message once, byte for byte:
"moved" in Beta alone, "kept" in Alpha and Mine, "trashed" in the Trash alone, "destroyed" in
Alpha again.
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
from driver_accounts_test import RESULTS, imap_into_cyrus_args, run_main, check, write_trust  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402
from driver_jmap_moves_test import Source, jmap_check  # noqa: E402

FOLDERS = ("Alpha", "Beta")
GONE_NOTE = "1 copy an earlier run made was gone and was copied again."
TRASH_NOTE = "1 copy this program made was deleted at the destination and stays in its Trash."


def connect(env):
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]),
                             ssl_context=ssl.create_default_context(cafile=env["CA_FILE"]))
    conn.login(env["KIM_USER"], env["KIM_PASS"])
    return conn


def eml(subject, tag):
    return ("From: Ann <ann@example.org>\r\nTo: Kim <kim@example.test>\r\nSubject: %s\r\n"
            "Message-ID: <%s-%s@second.example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nThe %s message.\r\n"
            % (subject, subject, tag, subject)).encode()


def seed_source(env):
    """KIM's two folders, emptied and filled; the bytes of each message by subject, and the
    folder it starts in."""
    conn = connect(env)
    for name in FOLDERS:
        conn.delete(name)
        check(conn.create(name)[0] == "OK", "folder %s created" % name)
    tag = uuid.uuid4().hex
    placed = {"moved": "Alpha", "trashed": "Alpha", "destroyed": "Alpha", "kept": "Beta"}
    raws = {}
    for subject, folder in placed.items():
        raws[subject] = eml(subject, tag)
        status, _ = conn.append(folder, "(\\Seen)", '"01-Dec-2026 10:00:00 +0000"', raws[subject])
        check(status == "OK", "APPEND of %s into %s" % (subject, folder))
    conn.logout()
    return raws


def move_at_source(env, subject, raw, source_folder, target_folder):
    conn = connect(env)
    conn.select(source_folder)
    message_id = raw.split(b"Message-ID: ")[1].split(b"\r\n")[0].decode()
    status, found = conn.uid("SEARCH", "HEADER", "Message-ID", '"%s"' % message_id)
    uids = found[0].split() if status == "OK" and found and found[0] else []
    moved = False
    if len(uids) == 1:
        uid = uids[0].decode()
        copied = conn.uid("COPY", uid, target_folder)[0] == "OK"
        deleted = conn.uid("STORE", uid, "+FLAGS.SILENT", "(\\Deleted)")[0] == "OK"
        moved = copied and deleted and conn.expunge()[0] == "OK"
    conn.logout()
    check(moved, "%s moved from %s to %s at the source" % (subject, source_folder, target_folder))


def run_once(driver, pair, keys, what):
    started = driver.call("migration_start", dict(pair, selections=[
        {"key": k, "target": None} for k in keys]), timeout=120)
    if not check("ok" in started, "%s: started: %s" % (what, started)):
        return None, {}
    run = started["ok"]["id"]
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    check(view.get("state") == "completed" and not report.get("failures"),
          "%s: completed with nothing failed: %s %s" % (what, view.get("state"),
                                                        report.get("failures")))
    return view, report


def main():
    args, dovecot, cyrus, work = imap_into_cyrus_args()
    raws = seed_source(dovecot)
    digests = {hashlib.sha256(raw).hexdigest(): subject for subject, raw in raws.items()}
    jmap_check(args, cyrus, "CAROL", "wipe")
    trust = write_trust(os.path.join(work, "trust.pem"), dovecot["CA_FILE"], cyrus["CA_FILE"])
    driver = Driver(args.driver, os.path.join(work, "profile"), dict(os.environ, SSL_CERT_FILE=trust))

    def held():
        """Each message's copies at the destination, by subject: the folders of each."""
        out = {}
        for email in jmap_check(args, cyrus, "CAROL", "emails"):
            subject = digests.get(email["sha256"], "other " + email["sha256"])
            out.setdefault(subject, []).append(sorted(email["mailboxes"]))
        return out

    try:
        target = add_account(driver, settings("Tarvexo", "carol@example.test", {
            "jmap_session_url": cyrus["JMAP_SESSION_URL"]}), cyrus["CAROL_USER"],
            cyrus["CAROL_PASS"], True)
        source = add_account(driver, settings("Imap", "kim@example.test", {
            "imap_url": "imaps://127.0.0.1:%s" % dovecot["IMAPS_PORT"]}), dovecot["KIM_USER"],
            dovecot["KIM_PASS"], False)
        if not (target and source):
            return
        pair = {"source": source["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair, timeout=120)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        keys = sorted(c["key"] for c in catalog["ok"]["collections"]
                      if c["key"] in {"mail:" + f for f in FOLDERS})
        if not check(len(keys) == len(FOLDERS), "every folder is offered: %s" % catalog):
            return

        note("the first run")
        run_once(driver, pair, keys, "first run")
        first = held()
        check(first == {"moved": [["Alpha"]], "trashed": [["Alpha"]], "destroyed": [["Alpha"]],
                        "kept": [["Beta"]]}, "the first run copies each message once: %s" % first)

        note("changes at the source and at the destination, then the second run")
        move_at_source(dovecot, "moved", raws["moved"], "Alpha", "Beta")
        move_at_source(dovecot, "kept", raws["kept"], "Beta", "Alpha")
        user = Source(cyrus, "CAROL")
        boxes = {m["path"]: m for m in jmap_check(args, cyrus, "CAROL", "mailboxes")}
        trash = next(m["id"] for m in boxes.values() if m["role"] == "trash")
        mine = user.create_mailbox("Mine")
        copies = {digests.get(e["sha256"]): e for e in jmap_check(args, cyrus, "CAROL", "emails")}
        user.refile(copies["trashed"]["id"], [trash])
        user.refile(copies["kept"]["id"], [boxes["Beta"]["id"], mine])
        destroyed = user.call("Email/set", {"destroy": [copies["destroyed"]["id"]]})
        check(destroyed.get("destroyed") == [copies["destroyed"]["id"]],
              "the copy of destroyed is destroyed: %s" % destroyed)

        view, report = run_once(driver, pair, keys, "second run")
        notes = report.get("notes", [])
        check(GONE_NOTE in notes, "the report counts the copy made again: %s" % notes)
        check(any("\"trashed\"" in n and "Trash" in n for n in notes),
              "the report tells the copy in the Trash: %s" % notes)
        check(TRASH_NOTE in notes, "the report counts the copy in the Trash: %s" % notes)
        second = held()
        check(second == {"moved": [["Beta"]], "trashed": [["Trash"]], "destroyed": [["Alpha"]],
                         "kept": [["Alpha", "Mine"]]},
              "each message once, where the source holds it now, the user's own filing and "
              "Trash kept: %s" % second)
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
