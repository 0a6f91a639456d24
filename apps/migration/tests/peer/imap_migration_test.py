"""An IMAP mailbox moved into a Tarvexo account through the command driver, killed and resumed.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B imap_migration_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH
      [--kills N] [--seed-only]

The source is Dovecot user CAROL, seeded here over IMAP with nested and non-ASCII folders, a
message in two folders, every system flag, custom keywords, arrival dates across decades, 8-bit
headers, a message without Message-ID, two messages sharing one Message-ID and an 8 MiB
attachment. The destination is Cyrus user ERIN, emptied first. The run is killed (SIGKILL of the
driver) at random moments, the driver started again on the same profile each time, until the
run completes, while a second IMAP client keeps setting and clearing a keyword on every source
message (the same bytes in two folders are then read with different keywords). Then the
destination, read by jmap_check.py alone, must hold every source message exactly once,
byte-identical, in its folder, with its keywords (the churned one may be there too) and arrival
second; and the source must be as it was seeded.
"""

import argparse
import base64
import hashlib
import imaplib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, run_main, Driver, check, keychain_entries, read_env, write_trust  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests", "peers"))
from dovecot_seed import mutf7, quoted  # noqa: E402
from flag_churn import KEYWORD, FlagChurn  # noqa: E402

MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def big_attachment(size):
    out, seed = [], b"imap-migration"
    for _ in range((size + 31) // 32):
        seed = hashlib.sha256(seed).digest()
        out.append(seed)
    encoded = base64.encodebytes(b"".join(out)[:size]).replace(b"\n", b"\r\n")
    return (b"From: Carol <carol@example.test>\r\nTo: Erin <erin@example.test>\r\n"
            b"Subject: Large attachment\r\nMessage-ID: <large@example.test>\r\n"
            b"Date: Sat, 01 Jun 2019 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            b"--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the attachment.\r\n"
            b"--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            b"Content-Disposition: attachment; filename=\"data.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + encoded + b"--b1--\r\n")


def plain(subject, body, message_id=True, extra=b""):
    head = b"From: Carol <carol@example.test>\r\nTo: Erin <erin@example.test>\r\n"
    head += b"Subject: " + subject + b"\r\n"
    if message_id is True:
        head += b"Message-ID: <" + uuid.uuid4().hex.encode() + b"@example.test>\r\n"
    elif message_id:
        head += b"Message-ID: " + message_id + b"\r\n"
    head += b"Date: Mon, 02 Jan 2006 15:04:05 +0100\r\n" + extra
    return head + b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n" \
                  b"Content-Transfer-Encoding: 8bit\r\n\r\n" + body


def mailbox():
    """(folder display path, [(raw bytes, flags, internal date)]) in creation order."""
    shared = plain(b"In two folders", b"The same bytes in INBOX and in Archief.\r\n")
    twin = b"<twin-%s@example.test>" % uuid.uuid4().hex.encode()
    return [
        ("INBOX", [
            (plain(b"Seen", b"Read.\r\n"), ["\\Seen"], "03-Feb-1998 10:11:12 +0000"),
            (plain(b"Flagged", b"Important.\r\n"), ["\\Seen", "\\Flagged"], "29-Feb-2000 23:59:59 -0500"),
            (plain(b"Answered", b"Replied.\r\n"), ["\\Answered"], "15-Aug-2005 06:07:08 +0530"),
            (plain(b"Draft", b"Unfinished.\r\n"), ["\\Draft"], "01-Jan-2010 00:00:00 +0000"),
            (plain(b"Keywords", b"Tagged.\r\n"), ["\\Seen", "projectx", "$label1"], "12-Dec-2012 12:12:12 +0100"),
            (plain("8-bit Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u65e5\u672c".encode(), "K\u00f6ln.\r\n".encode(),
                   extra="X-Note: caf\u00e9\r\n".encode()), ["\\Seen"], "30-Jun-2015 18:00:00 +0200"),
            (plain(b"No Message-ID", b"Nothing to name me by.\r\n", message_id=False), [], "07-Mar-2024 09:05:00 +0000"),
            (plain(b"Twin one", b"First of two with one Message-ID.\r\n", message_id=twin), ["\\Seen"], "08-Mar-2024 09:05:00 +0000"),
            (plain(b"Twin two", b"Second of two with one Message-ID.\r\n", message_id=twin), ["\\Seen"], "09-Mar-2024 09:05:00 +0000"),
            # The same bytes in two folders are one destination message; each copy's keywords
            # were read at another moment (as with the churn below, but certain): both land.
            (shared, ["\\Seen", "$label2"], "10-Mar-2024 09:05:00 +0000"),
        ]),
        ("Archief", [(shared, ["\\Seen", "$label3"], "10-Mar-2024 09:05:00 +0000")]),
        ("Archief/2019", [(big_attachment(8 * 1024 * 1024), ["\\Seen"], "01-Jun-2019 12:00:00 +0000")]),
        ("Projecten", [(plain(b"Plan", b"Plan.\r\n"), [], "02-Feb-2022 02:02:02 +0000")]),
        ("Projecten/\u00c4rger & Co", [
            (plain(b"Trouble", b"Trouble.\r\n"), ["\\Seen"], "03-Mar-2023 03:03:03 +0000"),
            (plain(b"More trouble", b"More.\r\n"), ["$Forwarded"], "04-Apr-2023 04:04:04 +0000"),
        ]),
    ]


def imap(env, cafile):
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]),
                             ssl_context=__import__("ssl").create_default_context(cafile=cafile))
    conn.login(env["CAROL_USER"], env["CAROL_PASS"])
    return conn


def wipe_source(conn):
    status, listed = conn.list()
    names = []
    for line in listed or []:
        text = line.decode()
        name = text[text.rindex(' "/" ') + 5:] if ' "/" ' in text else text.split(" ")[-1]
        names.append(name.strip('"'))
    for name in sorted(names, reverse=True):
        if name.upper() != "INBOX":
            conn.delete(quoted(name))
    status, count = conn.select("INBOX")
    # "1:*" is no message set in an empty mailbox (a fresh server's)
    if status == "OK" and int(count[0]) > 0:
        conn.store("1:*", "+FLAGS.SILENT", "(\\Deleted)")
        conn.expunge()


def seed_source(env, cafile):
    conn = imap(env, cafile)
    wipe_source(conn)
    expected = []
    for display, messages in mailbox():
        name = mutf7(display)
        if display != "INBOX":
            conn.create(quoted(name))
        for raw, flags, date in messages:
            status, _ = conn.append(quoted(name), "(" + " ".join(flags) + ")", '"%s"' % date, raw)
            if status != "OK":
                raise RuntimeError("APPEND into %s failed" % display)
            expected.append({"folder": display, "sha256": hashlib.sha256(raw).hexdigest(),
                             "size": len(raw), "flags": flags, "date": date})
    conn.logout()
    return expected


def source_snapshot(env, cafile):
    """Every folder's UIDVALIDITY, UIDs, flags and the digest of each message."""
    conn = imap(env, cafile)
    out = {}
    for display, _ in mailbox():
        name = mutf7(display)
        conn.select(quoted(name), readonly=True)
        status, data = conn.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
        items = []
        for part in data:
            if isinstance(part, tuple):
                # \Recent belongs to whichever session looked first; it is no change
                head = re.sub(r" ?\\Recent", "", part[0].decode()).replace("( ", "(")
                items.append((head, hashlib.sha256(part[1]).hexdigest()))
        out[display] = sorted(items)
    conn.logout()
    return out


def utc_second(imap_date):
    import datetime
    return datetime.datetime.strptime(imap_date, "%d-%b-%Y %H:%M:%S %z").astimezone(
        datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")


def jmap(check_path, cyrus, command):
    out = subprocess.run([sys.executable, "-I", "-B", check_path, "--session-url", cyrus["JMAP_SESSION_URL"],
                          "--user", cyrus["ERIN_USER"], "--password", cyrus["ERIN_PASS"],
                          "--cafile", cyrus["CA_FILE"], command],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("jmap_check %s: %s" % (command, out.stderr))
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


# Folders whose name gives them a role land in the destination's folder of that role.
MAPPED = {"Archief": "Archive", "Archief/2019": "Archive/2019"}


def destination_path(folder, mailboxes):
    if folder == "INBOX":
        return email_inbox_name(mailboxes)
    return MAPPED.get(folder, folder)


def expected_keywords(flags):
    mapping = {"\\Seen": "$seen", "\\Flagged": "$flagged", "\\Answered": "$answered",
               "\\Draft": "$draft", "$Forwarded": "$forwarded"}
    return sorted(mapping.get(f, f.lower()) for f in flags)


def wait_done(driver, run, seconds):
    deadline = time.monotonic() + seconds
    state = None
    while time.monotonic() < deadline:
        status = driver.call("migration_status", {"id": run})
        state = status.get("ok", {}).get("state")
        if state in ("completed", "completed_with_errors", "cancelled", "failed"):
            return state
        time.sleep(1)
    return state


def wait_settled(driver, run, count, seconds):
    """Waits until `count` items are verified or failed (or the run ended); answers how many."""
    deadline = time.monotonic() + seconds
    settled = 0
    while time.monotonic() < deadline:
        view = driver.call("migration_status", {"id": run}).get("ok", {})
        counts = view.get("counts", {})
        settled = counts.get("verified", 0) + counts.get("failed", 0)
        if settled >= count or view.get("state") in ("completed", "completed_with_errors",
                                                     "cancelled", "failed"):
            break
        time.sleep(0.1)
    return settled


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jmap-check", required=True)
    parser.add_argument("--kills", type=int, default=3)
    args = parser.parse_args()
    dovecot = read_env(os.path.join(args.peers, "dovecot", "peer.env"))
    smtp = read_env(os.path.join(args.peers, "smtp", "peer.env"))
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    trust = write_trust(os.path.join(work, "trust.pem"), dovecot["CA_FILE"], smtp["CA_FILE"], cyrus["CA_FILE"])

    expected = seed_source(dovecot, dovecot["CA_FILE"])
    before = source_snapshot(dovecot, dovecot["CA_FILE"])
    jmap(args.jmap_check, cyrus, "wipe")

    env = dict(os.environ)
    env["SSL_CERT_FILE"] = trust
    profile = os.path.join(work, "profile")
    driver = Driver(args.driver, profile, env)

    def add(settings, user, password, destination):
        return driver.call("account_add", {
            "settings": settings, "destination": destination,
            "attemptId": "attempt-" + uuid.uuid4().hex,
            "credentials": {"Password": {"username": user, "password": password}}}, timeout=120)

    try:
        target = add({"kind": "Tarvexo", "email": "erin@example.test", "display_name": "Erin",
                      "colour": "#3366cc", "sync_window": "All",
                      "endpoints": {"jmap_session_url": cyrus["JMAP_SESSION_URL"]}},
                     cyrus["ERIN_USER"], cyrus["ERIN_PASS"], True)
        if not check("ok" in target, "destination added: %s" % target):
            return
        source = add({"kind": "Imap", "email": "carol@example.test", "display_name": "Carol",
                      "colour": "#cc6633", "sync_window": "All",
                      "endpoints": {"imap_host": "%s:%s" % (dovecot["TLS_NAME"], dovecot["IMAPS_PORT"]),
                                    "smtp_host": "%s:%s" % (smtp["TLS_NAME"], smtp["SUBMISSIONS_PORT"])}},
                     dovecot["CAROL_USER"], dovecot["CAROL_PASS"], False)
        if not check("ok" in source, "IMAP source added: %s" % source):
            return
        print("source account: %s" % source["ok"], flush=True)
        check(keychain_entries() == 2, "both passwords are in the keychain")
        pair = {"source": source["ok"]["id"], "target": target["ok"]["id"]}
        catalog = driver.call("migration_catalog", pair, timeout=120)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        wanted = {display for display, _ in mailbox()}
        keys = [c["key"] for c in catalog["ok"]["collections"] if c.get("name") in wanted]
        check(len(keys) == len(wanted), "every seeded folder is offered: %s" %
              [c.get("name") for c in catalog["ok"]["collections"]])
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": k, "target": None} for k in keys]), timeout=120)
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        # Another client changes flags on every source message while the run reads them.
        churn = FlagChurn(dovecot["HOST"], int(dovecot["IMAPS_PORT"]), dovecot["CA_FILE"],
                          dovecot["CAROL_USER"], dovecot["CAROL_PASS"],
                          [quoted(mutf7(display)) for display, _ in mailbox()])

        # Kill points are counted in settled items (then a short pause, so that a kill lands
        # at different steps of an item), never in time: a loaded machine moves them no closer
        # to the end of the run.
        rng = random.Random(os.environ.get("QUILLMERE_KILL_SEED") or None)
        kill_at = 0
        for kill in range(args.kills):
            kill_at += rng.randint(1, 3)
            settled = wait_settled(driver, run, kill_at, 600)
            time.sleep(rng.uniform(0.0, 0.5))
            print("kill %d after %d settled items" % (kill + 1, settled), flush=True)
            kill_at = max(kill_at, settled)
            driver.proc.send_signal(signal.SIGKILL)
            driver.proc.wait(timeout=30)
            driver = Driver(args.driver, profile, env)
            state = driver.call("migration_status", {"id": run}).get("ok", {}).get("state")
            print("kill %d: run %s" % (kill + 1, state), flush=True)
            if state == "completed":
                break
        state = wait_done(driver, run, 900)
        rounds = churn.stop()
        check(churn.error is None and rounds > 0, "flags changed during the run: %d rounds (%s)"
              % (rounds, churn.error))
        check(state == "completed", "run state %s" % state)
        report = driver.call("migration_report", {"id": run})
        counts = report.get("ok", {}).get("run", {}).get("counts", {})
        if not check(counts.get("failed") == 0, "report counts %s" % counts):
            print(json.dumps(report.get("ok"), indent=1)[:6000], flush=True)
    finally:
        driver.close()

    emails = jmap(args.jmap_check, cyrus, "emails")
    by_digest = {}
    for email in emails:
        by_digest.setdefault(email["sha256"], []).append(email)
    wanted_copies = {}
    for item in expected:
        wanted_copies.setdefault(item["sha256"], []).append(item)
    check(len(emails) == len(wanted_copies), "one destination message per distinct source "
          "message: %d for %d" % (len(emails), len(wanted_copies)))
    for digest, items in wanted_copies.items():
        found = by_digest.get(digest, [])
        if not check(len(found) == 1, "%s is in the destination once (found %d)" %
                     (items[0]["folder"], len(found))):
            continue
        email = found[0]
        check(email["size"] == items[0]["size"], "size of %s" % digest[:12])
        check(sorted(email["mailboxes"]) == sorted(destination_path(i["folder"], email["mailboxes"])
                                                   for i in items),
              "mailboxes of %s: %s" % (digest[:12], email["mailboxes"]))
        check(email["receivedAt"].startswith(utc_second(items[0]["date"])),
              "arrival of %s: %s vs %s" % (digest[:12], email["receivedAt"], items[0]["date"]))
        flags = sorted({f for i in items for f in i["flags"]})
        held = sorted(k for k in email["keywords"] if k != KEYWORD.lower())
        check(held == expected_keywords(flags),
              "keywords of %s: %s for %s" % (digest[:12], email["keywords"], flags))
    after = source_snapshot(dovecot, dovecot["CA_FILE"])
    check(after == before, "the source is unchanged by the run: %s" % [
        (folder, before.get(folder), after.get(folder)) for folder in sorted(set(before) | set(after))
        if before.get(folder) != after.get(folder)])
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


def email_inbox_name(mailboxes):
    for name in mailboxes:
        if name.lower() == "inbox":
            return name
    return "INBOX"


if __name__ == "__main__":
    run_main(main)
