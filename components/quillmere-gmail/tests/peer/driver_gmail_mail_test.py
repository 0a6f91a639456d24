"""A Gmail mailbox moved into a Tarvexo account through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_gmail_mail_test.py --driver PATH --fixtures DIR --google DIR --peers DIR
      --work DIR [--kills N]

The source is the scripted Google service (google_fixture.py) holding a mailbox of system and
user labels (a non-ASCII one, one with a space, one spelled like the junk flag's keyword, nested
ones three deep beside their parent, the answered marker), mail in two and three labels, archived mail with and without labels, Spam, Trash, unread and starred mail and one
message of 3 MiB, signed in as a user would: account_google with the browser stand-in at the
identity fixture, under the read-only scopes (the fixture refuses any write with 403). The
destination is Cyrus user OLGA, emptied before each run and read back by tests/peers/
jmap_check.py alone. Runs, one after another on one profile:
  1. the seed, the driver killed with SIGKILL at random moments and started again until the
     run completes with nothing failed: each mapped mailbox (a nested label as folders inside
     folders) holds exactly its label's messages, byte for byte, once, with their flags and
     label keywords (in the mapped form for names that are no keyword) and internalDate to the
     second; only GET requests;
  1b. the seed again on the same profile: every message already present, none failed,
     nothing arrives twice;
  2. a 401 on a message read: one token refresh, the read repeated, the run completes;
  3. a 429 on the first inventory page: the run shows `waiting`, then completes, each message
     (one in three labels and All Mail) read once for its metadata and once raw;
  4. the fixture's per-minute quota set low: 403 userRateLimitExceeded, the run waits and
     completes with no item failed;
  3 and 4 show the wait as a rate limit with its status and server;
  5. one message answering 500 and one 503 at every read: the run shows the 503 as
     "unavailable", each fails after the repeat bound and the other messages arrive;
  6. messages relabelled between two selected labels during the listing (one listed already,
     one not yet, one into a label not listed yet): each arrives once, in the folders of the
     labels it has at the end, none fails;
  6b. a message relabelled, during the round after the listing, from an earlier selected
     label into the last-listed one: it arrives once, in the label that holds it at the end,
     and no label's listing is started again from its first page;
  6c. a message relabelled twice during the rounds, beside a look-alike that stays, and one
     without a Message-ID relabelled once: each once, in the labels it has at the end, none
     failed;
  7. one 503 on a message read: one wait, then the refused read alone goes again; the account
     is not looked at anew (no label listed or counted again), the run completes;
  7b. one 429 without Retry-After on a message read ahead of its turn: one wait, shown as
     `waiting` with the server and the time of the next try from the first seconds, the run
     longer than the same run without the 429 by about one wait;
  7c. 401 on every message read while the profile answers: after at most three messages the run
     asks for a new sign-in, naming Google's refusal, with at most two refreshes, and sends
     nothing more;
  8. 39 messages in two labels and All Mail, beside one larger than the read bound: each of the
     39 read once for its metadata and once raw, the large one never downloaded and failed
     alone, named by its size;
  11. one label selected alone: each message read once for its metadata and once raw, one
     whose size estimate is above the destination's upload limit failed before its download,
     named, saying whose limit it is; the same run again over an unchanged history reads no
     message; again in a driver started anew, after a message was starred, one deleted and one
     arrived, only the starred and the new one are read, and the star reaches the copy; once
     more started anew, nothing changed, no message is read;
  9. every token refused: at most two refreshes, the run asks for a new sign-in and sends
     nothing more;
  10. the daily quota spent: the run waits for the quota's reset, shown as the daily quota.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import ssl
import sys
import tempfile
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.join(ROOT, "apps", "migration", "tests", "peer"))
from driver_accounts_test import RESULTS, keyword_of, run_main, check, make_ca, read_env, write_trust  # noqa: E402
from driver_microsoft_test import control, start_fixture  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, Jmap, note, wait_until  # noqa: E402
from imap_migration_test import wait_settled  # noqa: E402

CLIENT_ID = "4096-gmail-run.apps.googleusercontent.com"
EMAIL = "olga@example.net"
SCOPE_BASE = "https://www.googleapis.com/auth/"
READ_ONLY = ["openid", "email"] + [SCOPE_BASE + s for s in (
    "gmail.readonly", "calendar.calendarlist.readonly", "calendar.events.readonly",
    "contacts.readonly", "tasks.readonly")]
# Folder ids whose destination is found by role; the rest by the folder's name.
ROLES = {"INBOX": "inbox", "SENT": "sent", "DRAFT": "drafts", "SPAM": "junk", "TRASH": "trash"}
NAMES = {"STARRED": "Starred", "IMPORTANT": "Important", "quillmere:all": "All Mail"}
# Every label is selected; a nested label is placed as folders inside folders.
UNSELECTED = ()
USER_LABELS = [{"id": "Label_1", "name": "Werk/Projecten"}, {"id": "Label_2", "name": "Privé"},
               {"id": "Label_3", "name": "Quillmere/Answered"},
               {"id": "Label_4", "name": "Reisen/2026/Sommer"},
               {"id": "Label_5", "name": "Travel plans"}, {"id": "Label_6", "name": "$Junk"},
               {"id": "Label_7", "name": "Reisen"}]



def eml(tag, size=None):
    text = ("From: Ann <ann@example.org>\r\nTo: Olga <%s>\r\nSubject: %s\r\n"
            "Message-ID: <%s.%s@example.org>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of %s.\r\n"
            % (EMAIL, tag, tag, uuid.uuid4().hex, tag))
    if size:
        line = "%s 0123456789abcdefghijklmnopqrstuvwxyz\r\n" % tag
        text += line * ((size - len(text)) // len(line))
    return text


def mailbox(tag, specs):
    """[(suffix, labelIds, extra)] as fixture messages; internalDate a second apart, with
    milliseconds, so that the arrival second is checked."""
    out = []
    for n, (suffix, labels, extra) in enumerate(specs):
        out.append(dict({"id": "%s%02d" % (tag, n), "threadId": "t%s%02d" % (tag, n),
                         "labelIds": labels, "internalDate": str(1764583200000 + n * 1000 + 737),
                         "eml": eml("%s-%s" % (tag, suffix))}, **extra))
    return out


def seed():
    return mailbox("m", [
        ("unread", ["INBOX", "UNREAD"], {}),
        ("three", ["INBOX", "STARRED", "IMPORTANT", "Label_1"], {}),
        ("answered", ["INBOX", "Label_3"], {}),
        ("two-archived", ["Label_1", "STARRED"], {}),
        ("archived", [], {}),
        ("sent", ["SENT"], {}),
        ("draft", ["DRAFT"], {}),
        ("spam", ["SPAM", "UNREAD"], {}),
        ("trash", ["TRASH", "Label_1"], {}),
        ("category", ["INBOX", "CATEGORY_SOCIAL", "UNREAD"], {}),
        ("large", ["INBOX"], {}),
        ("private", ["Label_2"], {}),
        ("nested", ["INBOX", "Label_4", "Label_5"], {}),
        ("junk-label", ["Label_6"], {}),
        ("travel", ["Label_7"], {}),
    ])


def with_large(messages):
    for m in messages:
        if m["eml"].split("\r\n")[2].endswith("-large"):
            m["eml"] = eml("m-large", 3 * 1024 * 1024)
    return messages


def folders_of(labels):
    """The migrated folders a message lies in (Gmail's membership; Trash and Spam stand
    apart)."""
    if "TRASH" in labels:
        return ["TRASH"]
    if "SPAM" in labels:
        return ["SPAM"]
    listed = [l for l in labels if l in ROLES or l in NAMES or
              (l.startswith("Label_") and l not in UNSELECTED)]
    return listed + ["quillmere:all"]


def expected_of(messages):
    names = {l["id"]: l["name"] for l in USER_LABELS}
    out = []
    for m in messages:
        labels = m["labelIds"]
        keywords = {keyword_of(names[l]) for l in labels if l in names}
        if "UNREAD" not in labels:
            keywords.add("$seen")
        # The destination keeps the deleted flag as a keyword of its own.
        for label, keyword in (("STARRED", "$flagged"), ("DRAFT", "$draft"),
                               ("SPAM", "$junk"), ("TRASH", "$qm_deleted")):
            if label in labels:
                keywords.add(keyword)
        if "Label_3" in labels:
            keywords.add("$answered")
        seconds = int(m["internalDate"]) // 1000
        out.append({"id": m["id"], "sha256": hashlib.sha256(m["eml"].encode()).hexdigest(),
                    "folders": folders_of(labels), "keywords": sorted(keywords),
                    "received": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))})
    return out


def path_of(folder, by_role):
    if folder in ROLES:
        return by_role.get(ROLES[folder])
    if folder in NAMES:
        return NAMES[folder]
    return {l["id"]: l["name"] for l in USER_LABELS}[folder]


def check_destination(jmap, expected, what):
    emails = jmap._run("emails")
    by_role = {b["role"]: b["path"] for b in jmap._run("mailboxes") if b.get("role")}
    by_digest = {}
    for email in emails:
        by_digest.setdefault(email["sha256"], []).append(email)
    check(len(emails) == len(expected), "%s: %d destination messages for %d" %
          (what, len(emails), len(expected)))
    wanted_boxes = {}
    for item in expected:
        for folder in item["folders"]:
            wanted_boxes.setdefault(path_of(folder, by_role), set()).add(item["sha256"])
        found = by_digest.get(item["sha256"], [])
        if not check(len(found) == 1, "%s: %s is there once, byte-identical (found %d)" %
                     (what, item["id"], len(found))):
            continue
        email = found[0]
        check(sorted(email["keywords"]) == item["keywords"], "%s: keywords of %s: %s for %s" %
              (what, item["id"], email["keywords"], item["keywords"]))
        check(email["receivedAt"].startswith(item["received"]), "%s: arrival of %s: %s for %s" %
              (what, item["id"], email["receivedAt"], item["received"]))
    held = {}
    for email in emails:
        for box in email["mailboxes"]:
            held.setdefault(box, set()).add(email["sha256"])
    for box, digests in sorted(wanted_boxes.items()):
        check(held.get(box, set()) == digests, "%s: %s holds exactly its label's %d messages "
              "(holds %d)" % (what, box, len(digests), len(held.get(box, set()))))
    extra = sorted(set(held) - set(wanted_boxes))
    check(not extra, "%s: no mailbox beyond the labels': %s" % (what, extra))


def start_run(driver, pair, only=None):
    """A run of every label, or of those named `only`."""
    catalog = driver.call("migration_catalog", pair, timeout=120)
    if not check("ok" in catalog, "catalog: %s" % catalog):
        return None, []
    # The mail labels only: the account's calendars, contacts and tasks have runs of their own.
    offered = [c for c in catalog["ok"]["collections"] if c.get("kind") == "mail"]
    collections = [c for c in offered if c["key"].split(":", 1)[1] not in UNSELECTED and
                   (only is None or c.get("name") in only)]
    started = driver.call("migration_start", dict(pair, selections=[
        {"key": c["key"], "target": None} for c in collections]), timeout=120)
    check("ok" in started, "started: %s" % started)
    return started.get("ok", {}).get("id"), [c.get("name") for c in offered]


def report_of(driver, run):
    return driver.call("migration_report", {"id": run}).get("ok", {})


class Google:
    def __init__(self, origin, context):
        self.origin, self.context = origin, context

    def scenario(self, value):
        control(self.context, self.origin + "/_scenario", json.dumps(value))

    def log(self):
        return json.loads(control(self.context, self.origin + "/_log"))

    def change(self, changes):
        control(self.context, self.origin + "/_change", json.dumps(changes))


def scenario_of(messages, **extra):
    return dict({"email": EMAIL, "labels": USER_LABELS + [
        {"id": "CATEGORY_SOCIAL", "name": "CATEGORY_SOCIAL", "type": "system"}],
        "messages": messages, "scopes": READ_ONLY, "page_size": 4}, **extra)


def reads_of(log, message_id):
    """How often the message's resource was read, by format."""
    out = {}
    for r in log:
        path, _, query = r["target"].partition("?")
        if r["method"] == "GET" and path == "/gmail/v1/users/me/messages/" + message_id:
            form = urllib.parse.parse_qs(query).get("format", [""])[0]
            out[form] = out.get(form, 0) + 1
    return out


def first_pages(log):
    """The labels whose listing started, in order ("quillmere:all" for All Mail): the message
    searches with neither a page token nor a received-time bound."""
    out = []
    for r in log:
        path, _, query = r["target"].partition("?")
        if r["method"] != "GET" or path != "/gmail/v1/users/me/messages":
            continue
        q = urllib.parse.parse_qs(query)
        if "pageToken" in q or "before:" in q.get("q", [""])[0]:
            continue
        out.append(q.get("labelIds", ["quillmere:all"])[0])
    return out


def only_reads(google, what):
    log = google.log()
    writes = sorted({r["method"] for r in log if r["method"] != "GET"})
    refused = [r["target"] for r in log if r["target"].startswith("/gmail/") and
               r["method"] != "GET"]
    check(log and not writes and not refused, "%s: the service saw GET requests only: %s" %
          (what, writes))


def check_wait(view, reason, status, server_delay, origin, what):
    retry = view.get("retry_info") or {}
    host = origin.split("://", 1)[1].split("/", 1)[0].rsplit(":", 1)[0]
    check(retry.get("reason") == reason and retry.get("http_status") == status and
          retry.get("server_delay") is server_delay and retry.get("server") == host,
          "%s waits for %s (%s) at %s: %s" % (what, reason, status, host, retry))


def message_reads(log):
    """The GET requests of single messages, by message id."""
    out = {}
    for r in log:
        path = r["target"].split("?")[0]
        if r["method"] == "GET" and path.startswith("/gmail/v1/users/me/messages/"):
            ident = path.rsplit("/", 1)[1]
            out[ident] = out.get(ident, 0) + 1
    return out


def one_label_runs(driver, pair, google, jmap, restart):
    """A label selected alone: each message is read for its metadata and raw once, its placement
    answered by what those reads and the rounds told, and one whose size estimate is above the
    destination's upload limit (Cyrus: 1 GiB) fails before its download, saying whose limit it
    is; a second run over the same mailbox, its history unchanged, reads no message again, nor
    does one in a driver started anew, except those the history names since. Returns the driver
    in use at the end."""
    note("run 11: one label alone, then again with nothing changed")
    check(jmap.wipe(), "the destination is empty")
    small = mailbox("p", [("%d" % n, ["Label_2"], {}) for n in range(20)])
    huge_size = 2 * 1024 ** 3
    huge = mailbox("z", [("huge", ["Label_2"], {"size_estimate": huge_size})])
    google.scenario(scenario_of(small + huge, page_size=100))
    began = time.monotonic()
    run, _ = start_run(driver, pair, only=["Privé"])
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
    took = time.monotonic() - began
    report = report_of(driver, run)
    counts = report.get("run", {}).get("counts", {})
    failures = report.get("failures") or []
    check(view.get("state") == "completed_with_errors" and counts.get("failed") == 1 and
          counts.get("verified") == len(small) and [f["source_id"] for f in failures] == ["z00"],
          "run 11 fails the huge message alone: %s %s %s" % (view.get("state"), counts, failures))
    text = json.dumps(failures[:1], ensure_ascii=False)
    check("Message of %d bytes exceeds the destination's limit of " % huge_size in text and
          '\\"z-huge\\", from Ann <ann@example.org>' in text,
          "run 11: the failure names the message and the destination's limit: %s" % text)
    log = google.log()
    check(reads_of(log, "z00") == {"metadata": 1}, "run 11: the huge message was never "
          "downloaded: %s" % reads_of(log, "z00"))
    wrong = {m["id"]: reads_of(log, m["id"]) for m in small}
    wrong = {k: v for k, v in wrong.items() if v != {"metadata": 1, "raw": 1}}
    check(not wrong, "run 11: each message read once for its metadata and once raw: %s" % wrong)
    note("run 11: %d requests, %d message reads, %.1f s" %
         (len(log), sum(message_reads(log).values()), took))
    expected = [dict(e, folders=["Label_2"]) for e in expected_of(small)]
    check_destination(jmap, expected, "run 11")

    # The same mailbox, its history where the first run left it.
    before = len(log)
    began = time.monotonic()
    run, _ = start_run(driver, pair, only=["Privé"])
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
    took = time.monotonic() - began
    counts = report_of(driver, run).get("run", {}).get("counts", {})
    check(counts.get("failed") == 1 and counts.get("already_present") == len(small),
          "run 11b: every message already present, the huge one failed again: %s" % counts)
    log = google.log()[before:]
    reads = message_reads(log)
    note("run 11b: %d requests, %d message reads, %.1f s" % (len(log), sum(reads.values()), took))
    check(not reads, "run 11b reads no message again: %s" % reads)
    check_destination(jmap, expected, "run 11b")

    # The driver started anew, nothing of the earlier runs in its memory; meanwhile one message
    # was starred, one deleted and one arrived in the label.
    driver.close()
    driver = restart()
    starred, deleted = small[5]["id"], small[6]["id"]
    arrived = mailbox("p", [("%d" % n, ["Label_2"], {}) for n in range(len(small) + 1)])[-1]
    google.change([{"relabel": starred, "add": ["STARRED"], "remove": []}, {"delete": deleted},
                   {"add": arrived}])
    before = len(google.log())
    began = time.monotonic()
    run, _ = start_run(driver, pair, only=["Privé"])
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
    took = time.monotonic() - began
    counts = report_of(driver, run).get("run", {}).get("counts", {})
    check(counts.get("failed") == 1 and counts.get("already_present") == len(small) - 1 and
          counts.get("verified") == len(small),
          "run 11c: the arrival copied, the others already present, the huge one failed again: "
          "%s" % counts)
    log = google.log()[before:]
    reads = {ident: reads_of(log, ident) for ident in message_reads(log)}
    note("run 11c: %d requests, %d message reads, %.1f s" %
         (len(log), sum(message_reads(log).values()), took))
    check(reads == {starred: {"metadata": 1}, arrived["id"]: {"metadata": 1, "raw": 1}},
          "run 11c after a restart reads only what the history names since: %s" % reads)
    for m in small:
        if m["id"] == starred:
            m["labelIds"] = m["labelIds"] + ["STARRED"]
    expected = [dict(e, folders=["Label_2"]) for e in expected_of(small + [arrived])]
    check_destination(jmap, expected, "run 11c")

    # Started anew once more, nothing changed: no message is read.
    driver.close()
    driver = restart()
    before = len(google.log())
    began = time.monotonic()
    run, _ = start_run(driver, pair, only=["Privé"])
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
    took = time.monotonic() - began
    counts = report_of(driver, run).get("run", {}).get("counts", {})
    check(counts.get("failed") == 1 and counts.get("already_present") == len(small),
          "run 11d: every message already present, the huge one failed again: %s" % counts)
    log = google.log()[before:]
    reads = message_reads(log)
    note("run 11d: %d requests, %d message reads, %.1f s" % (len(log), sum(reads.values()), took))
    check(not reads, "run 11d after a restart reads no message again: %s" % reads)
    check_destination(jmap, expected, "run 11d")
    return driver


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--google", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--kills", type=int, default=3)
    args = parser.parse_args()
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), ca, cyrus["CA_FILE"])
    context = ssl.create_default_context(cafile=ca)
    identity, identity_origin = start_fixture(os.path.join(args.fixtures, "identity_fixture.py"),
                                              work, "identity", cert, key)
    google_proc, google_origin = start_fixture(os.path.join(args.google, "google_fixture.py"),
                                               work, "google", cert, key)
    google = Google(google_origin, context)
    jmap = Jmap(cyrus, cyrus["OLGA_USER"], cyrus["OLGA_PASS"])
    driver = None
    try:
        control(context, identity_origin + "/_scenario", json.dumps({
            "user": {"sub": "1047293847561029" + str(random.randint(10000, 99999)),
                     "email": EMAIL, "email_verified": True},
            "token": {"token_type": "Bearer", "expires_in": 3599, "scope": " ".join(READ_ONLY),
                      "refresh_token": "1//rt-" + uuid.uuid4().hex}}))
        messages = with_large(seed())
        google.scenario(scenario_of(messages))
        opener = os.path.join(work, "opener")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 -I -B '%s/browser_standin.py' --ca '%s' "
                    "--choice allow --answer-file '%s/answer' \"$@\"\n" % (args.fixtures, ca,
                                                                          work))
        os.chmod(opener, 0o700)
        env = dict(os.environ, SSL_CERT_FILE=trust, QUILLMERE_BROWSER_OPENER=opener,
                   QUILLMERE_GOOGLE_DESKTOP_CLIENT=json.dumps(
                       {"installed": {"client_id": CLIENT_ID, "client_secret": "GOCSPX-run"}}))
        for setting in ("ACCOUNTS", "OAUTH", "OPENID"):
            env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = identity_origin
        for setting in ("GMAIL", "CALENDAR", "PEOPLE", "TASKS"):
            env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = google_origin
        profile = os.path.join(work, "profile")
        driver = Driver(args.driver, profile, env)
        target = driver.call("account_add", {
            "settings": {"kind": "Tarvexo", "email": "olga@example.test",
                         "display_name": "Olga", "colour": "#3366cc", "sync_window": "All",
                         "endpoints": {"jmap_session_url": cyrus["JMAP_SESSION_URL"]}},
            "destination": True, "attemptId": "attempt-" + uuid.uuid4().hex,
            "credentials": {"Password": {"username": cyrus["OLGA_USER"],
                                         "password": cyrus["OLGA_PASS"]}}}, timeout=120)
        source = driver.call("account_google", {"id": None, "email": EMAIL}, timeout=120)
        if not (check("ok" in target, "destination added: %s" % target) and
                check(source.get("ok", {}).get("kind") == "Gmail",
                      "Google account signed in: %s" % source)):
            return
        pair = {"source": source["ok"]["id"], "target": target["ok"]["id"]}

        # 1. The seed, killed and resumed.
        note("run 1: the seed mailbox, with kills")
        check(jmap.wipe(), "the destination is empty")
        google.scenario(scenario_of(messages))
        expected = expected_of(messages)
        run, names = start_run(driver, pair)
        check(sorted(names) == sorted(["Inbox", "Sent", "Drafts", "Junk", "Trash", "Starred",
                                       "Important", "Werk/Projecten", "Privé",
                                       "Quillmere/Answered", "Reisen/2026/Sommer",
                                       "Travel plans", "$Junk", "Reisen", "All Mail"]),
              "the catalog shows the labels and All Mail: %s" % names)
        rng = random.Random(os.environ.get("QUILLMERE_KILL_SEED") or None)
        kill_at = 0
        for kill in range(args.kills):
            kill_at += rng.randint(1, 4)
            settled = wait_settled(driver, run, kill_at, 300)
            time.sleep(rng.uniform(0.0, 0.4))
            note("kill %d after %d settled items" % (kill + 1, settled))
            kill_at = max(kill_at, settled)
            driver.proc.send_signal(signal.SIGKILL)
            driver.proc.wait(timeout=30)
            driver = Driver(args.driver, profile, env)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
        report = report_of(driver, run)
        failures = report.get("failures", [])
        check(view.get("state") == "completed" and not failures,
              "run 1 completes with nothing failed: %s %s" % (view, failures))
        check_destination(jmap, expected, "run 1")
        only_reads(google, "run 1")

        # 1b. The same mailbox again on the same profile: its copies are found.
        note("run 1b: the seed mailbox again on the same profile")
        google.scenario(scenario_of(messages))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == counts.get("total") and
              counts.get("already_present") == counts.get("total"),
              "run 1b: every message already present, none failed: %s %s" %
              (counts, report.get("failures", [])[:3]))
        check_destination(jmap, expected, "run 1b")
        only_reads(google, "run 1b")

        # 2. A rejected token on a message read.
        note("run 2: 401 on a message read")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("r", [("a", ["INBOX"], {}), ("b", ["INBOX", "STARRED"], {})])
        google.scenario(scenario_of(small, script=[
            {"path": "/gmail/v1/users/me/messages/", "method": "GET", "status": 401,
             "revoke": True, "reason": "authError", "status_text": "UNAUTHENTICATED"}]))
        before = len(json.loads(control(context, identity_origin + "/_log")))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        counts = report_of(driver, run).get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0,
              "run 2 completed: %s %s" % (view.get("state"), counts))
        reads = [r for r in google.log() if r["target"].startswith("/gmail/v1/users/me/messages/")]
        # Reads overlap, so the repeat of the first read (the rejected one) may come later,
        # and the same read can come again from a later step.
        again = [r for r in reads[1:] if r["target"] == reads[0]["target"]] if reads else []
        check(len(again) >= 1 and again[0]["headers"].get("Authorization") !=
              reads[0]["headers"].get("Authorization"),
              "the rejected read is repeated with a new token")
        # A driver started during run 1 may take its first token in run 2, before the refused
        # read: only what came after the refusal is its cost.
        refused_at = reads[0]["t"] if reads else 0
        refreshes = [r for r in json.loads(control(context, identity_origin + "/_log"))[before:]
                     if "refresh_token" in r.get("body", "") and r["t"] > refused_at]
        check(len(refreshes) == 1, "the 401 cost one refresh: %d" % len(refreshes))
        check_destination(jmap, expected_of(small), "run 2")

        # 3. Throttled on the first inventory page.
        note("run 3: 429 on the inventory")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("s", [("a", ["INBOX"], {}), ("b", ["SENT"], {}),
                              ("c", ["INBOX", "STARRED", "Label_1"], {})])
        google.scenario(scenario_of(small, script=[
            {"path": "/gmail/v1/users/me/messages", "method": "GET", "status": 429,
             "headers": [["Retry-After", "3"]], "reason": "rateLimitExceeded"}]))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") == "waiting", 120)
        check(view.get("state") == "waiting", "run 3 waits: %s" % view)
        check_wait(view, "rate_limit", 429, True, google_origin, "run 3")
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        counts = report_of(driver, run).get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0,
              "run 3 completed after waiting: %s %s" % (view.get("state"), counts))
        check_destination(jmap, expected_of(small), "run 3")
        # Each message is read twice, whatever its labels: its metadata (where it lies, its
        # flags) and its raw form. "c" lies in three labels and All Mail.
        for m in small:
            reads = reads_of(google.log(), m["id"])
            check(reads == {"metadata": 1, "raw": 1}, "run 3: %s read %s" % (m["id"], reads))

        # 4. Over the per-minute quota.
        note("run 4: 403 userRateLimitExceeded")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("q", [("%d" % n, ["INBOX"], {}) for n in range(6)])
        limit = 120
        google.scenario(scenario_of(small, quota_per_minute=limit))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") == "waiting", 120)
        check(view.get("state") == "waiting", "run 4 waits: %s" % view)
        check_wait(view, "rate_limit", 403, False, google_origin, "run 4")
        # Every label is listed again after the last one (for messages that moved between
        # them), so the quota holds the run back more than once.
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
        counts = report_of(driver, run).get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0,
              "run 4 completed after waiting: %s %s" % (view.get("state"), counts))
        log = google.log()
        refused = [r["t"] for r in log if r.get("over_quota")]
        check(refused, "the service refused calls over its quota")
        if refused:
            later = [r["t"] for r in log if r["t"] > refused[0] and r["target"].startswith(
                "/gmail/")]
            check(later and min(later) - refused[0] >= 59,
                  "no Gmail call within the minute after the refusal: %.1f s" %
                  ((min(later) - refused[0]) if later else -1))
        check_destination(jmap, expected_of(small), "run 4")

        # 5. The service failing one message's read for ever.
        note("run 5: 500 and 503 on every read of two messages")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("e", [("%d" % n, ["INBOX"], {}) for n in range(4)])
        broken = {"e01": 500, "e02": 503}
        google.scenario(scenario_of(small, script=[
            {"path": "/gmail/v1/users/me/messages/" + ident, "method": "GET", "status": status,
             "headers": [["Retry-After", "1"]], "reason": "backendError", "repeat": True}
            for ident, status in broken.items()]))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL or
                          (v.get("retry_info") or {}).get("http_status") == 503, 300)
        check_wait(view, "unavailable", 503, True, google_origin, "run 5")
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        failed = sorted(f["source_id"] for f in report.get("failures") or [])
        check(view.get("state") == "completed_with_errors" and failed == sorted(broken),
              "run 5 fails the two messages alone: %s %s" % (view.get("state"), failed))
        reads = {ident: len([r for r in google.log() if r["target"].split("?")[0] ==
                             "/gmail/v1/users/me/messages/" + ident]) for ident in broken}
        check(all(5 <= n <= 12 for n in reads.values()),
              "each broken read was tried a bounded number of times: %s" % reads)
        check_destination(jmap, expected_of([m for m in small if m["id"] not in broken]),
                          "run 5")

        # 6. Relabelled between two selected labels during the listing. Newest first, a page
        # of one: b1 is on the first page of Privé, a2 not on the first page of the Inbox.
        note("run 6: messages relabelled during the listing")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("v", [("a2", ["INBOX"], {}), ("a1", ["INBOX"], {}),
                              ("b3", ["Label_2"], {}), ("b2", ["Label_2"], {}),
                              ("b1", ["Label_2"], {})])
        to_inbox = {"add": ["INBOX"], "remove": ["Label_2"]}
        moves = [{"label": "INBOX", "change": {"relabel": "v00", "add": ["Label_2"],
                                               "remove": ["INBOX"]}},
                 {"label": "Label_2", "change": dict(to_inbox, relabel="v04")},
                 {"label": "Label_2", "change": dict(to_inbox, relabel="v02")}]
        google.scenario(scenario_of(small, moves=moves, page_size=1))
        at_end = [dict(m) for m in small]
        for move in moves:
            m = next(m for m in at_end if m["id"] == move["change"]["relabel"])
            m["labelIds"] = [l for l in m["labelIds"] if l not in move["change"]["remove"]]
            m["labelIds"] += move["change"]["add"]
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == len(small),
              "run 6 completed, each message once, none failed: %s %s" %
              (counts, report.get("failures", [])))
        check_destination(jmap, expected_of(at_end), "run 6")

        # 6b. Relabelled during the round after the listing into the last-listed label. The
        # listing order is run 6's; the move is made once the earlier label's history is read
        # the second time (the first closes its listing).
        note("run 6b: a message relabelled into the last-listed label after the listing")
        order = first_pages(google.log())
        labelled = [l for l in order if l.startswith("Label_")]
        check(len(labelled) >= 2, "run 6 listed the user labels: %s" % order)
        moved_from = next((l for l in order if l in ("INBOX", labelled[0])), labelled[0])
        moved_to = labelled[-1]
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("w", [("moved", [moved_from], {}), ("stays", [moved_from], {}),
                              ("there", [moved_to], {})])
        google.scenario(scenario_of(small, history_moves=[
            {"label": moved_from, "after": 2,
             "change": {"relabel": "w00", "add": [moved_to], "remove": [moved_from]}}]))
        at_end = [dict(m) for m in small]
        at_end[0]["labelIds"] = [moved_to]
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == len(small),
              "run 6b completed, each message once, none failed: %s %s" %
              (counts, report.get("failures", [])))
        check_destination(jmap, expected_of(at_end), "run 6b")
        log = google.log()
        listed = first_pages(log)
        again = sorted({l for l in listed if listed.count(l) > 1})
        check(not again, "run 6b: no label listed again from its first page: %s" % again)
        moved = [r for r in log if r["target"].startswith("/gmail/v1/users/me/history") and
                 "labelId=" + moved_from in r["target"]]
        check(len(moved) >= 2, "run 6b: the move was made during the run (%d history reads of "
              "%s)" % (len(moved), moved_from))

        # 6c. Moved twice during the rounds (run 6's first label, then a later one, then the
        # last-listed), beside a look-alike (its Message-ID and arrival, other bytes of the same
        # size) that stays; one without a Message-ID moved once. Each label it left no longer
        # holds it at the destination.
        note("run 6c: a message relabelled twice after the listing, beside a look-alike")
        check(jmap.wipe(), "the destination is empty")
        middle = next((l for l in labelled + order if l not in (moved_from, moved_to)), None)
        check(middle is not None, "run 6 listed a third label: %s" % order)
        small = mailbox("x", [("twice", [moved_from], {}), ("twin", [middle], {}),
                              ("plain", [moved_from], {}), ("stays", [moved_to], {})])
        small[1]["eml"] = small[0]["eml"].replace("Body of x-twice.", "Body of x-twicf.")
        small[1]["internalDate"] = small[0]["internalDate"]
        small[2]["eml"] = "\r\n".join(l for l in small[2]["eml"].split("\r\n")
                                       if not l.startswith("Message-ID:"))
        first_move = [{"relabel": "x00", "add": [middle], "remove": [moved_from]},
                      {"relabel": "x02", "add": [moved_to], "remove": [moved_from]}]
        second_move = [{"relabel": "x00", "add": [moved_to], "remove": [middle]}]
        google.scenario(scenario_of(small, history_moves=(
            [{"label": moved_from, "after": 2, "change": c} for c in first_move] +
            [{"label": middle, "after": 3, "change": c} for c in second_move])))
        at_end = [dict(m) for m in small]
        for change in first_move + second_move:
            m = next(m for m in at_end if m["id"] == change["relabel"])
            m["labelIds"] = [l for l in m["labelIds"] if l not in change["remove"]]
            m["labelIds"] += [l for l in change["add"] if l not in m["labelIds"]]
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == len(small),
              "run 6c completed, each message once, none failed: %s %s" %
              (counts, report.get("failures", [])))
        check_destination(jmap, expected_of(at_end), "run 6c")
        served = [r for r in google.log() if r["target"].startswith("/gmail/v1/users/me/history")
                  and "labelId=" + middle in r["target"]]
        check(len(served) >= 3, "run 6c: the second move was made during the run (%d history "
              "reads of %s)" % (len(served), middle))

        # 7. One server failure on a message's read.
        note("run 7: one 503 on a message read")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("f", [("%d" % n, ["INBOX", "Label_1"], {}) for n in range(3)])
        pause = 10
        google.scenario(scenario_of(small, script=[
            {"path": "/gmail/v1/users/me/messages/f01", "method": "GET", "status": 503,
             "headers": [["Retry-After", str(pause)]], "reason": "backendError"}]))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        counts = report_of(driver, run).get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0,
              "run 7 completed after the failure: %s %s" % (view.get("state"), counts))
        check_destination(jmap, expected_of(small), "run 7")
        log = google.log()
        failed = [r["t"] for r in log if r["target"].startswith("/gmail/v1/users/me/messages/f01")]
        after = [r for r in log if failed and r["t"] > failed[0]]
        listed = [r["t"] for r in after if r["target"].split("?")[0] == "/gmail/v1/users/me/labels"]
        counted = [r["target"] for r in after if r["target"].startswith("/gmail/v1/users/me/labels/")]
        # A throttle is the server's state: the refused read alone goes again after the wait,
        # the attempt goes on, and nothing of the account is read anew for it.
        check(not listed, "the refused read alone went again, no new look at the account: %s" %
              ([round(t - failed[0], 1) for t in listed]))
        check(not counted, "no label's counts read again: %d reads" % len(counted))
        # Its placement may read the message again at once; the read itself waits one pause.
        check(len(failed) >= 2 and pause <= failed[-1] - failed[0] < 2 * pause,
              "the read was repeated after one pause of %d s: %s" %
              (pause, [round(t - failed[0], 1) for t in failed]))

        # 7b. One 429 without Retry-After on a read ahead of the message's turn: the message is
        # third in either order, so an earlier message's transfer reads it. Google's own pause
        # applies; the run takes about one pause longer than the same run without the 429.
        note("run 7b: one 429 on a message read ahead of its turn")

        def timed_run(prefix, script):
            small = mailbox(prefix, [("%d" % n, ["INBOX"], {}) for n in range(6)])
            check(jmap.wipe(), "the destination is empty")
            google.scenario(scenario_of(small, script=script))
            began = time.monotonic()
            run, _ = start_run(driver, pair)
            seen = []  # (monotonic, wall clock, view) of each look at the run
            view = {}
            while time.monotonic() < began + 300:
                view = driver.call("migration_status", {"id": run}).get("ok", {})
                seen.append((time.monotonic(), time.time(), view))
                if view.get("state") in TERMINAL:
                    break
                time.sleep(0.2)
            report = report_of(driver, run)
            counts = report.get("run", {}).get("counts", {})
            check(view.get("state") == "completed" and counts.get("failed") == 0,
                  "run 7b completed: %s %s %s" % (view.get("state"), counts,
                                                  (report.get("failures") or [])[:2]))
            check_destination(jmap, expected_of(small), "run 7b")
            return time.monotonic() - began, seen

        # Ids of their own: an earlier run's copies of the same ids were wiped at the
        # destination, which is another case.
        unhindered, _ = timed_run("y", [])
        pause = 30  # Google's pause when its 429 names none
        took, seen = timed_run("k", [
            {"path": "/gmail/v1/users/me/messages/k02", "method": "GET",
             "query": {"format": "raw"}, "status": 429, "reason": "rateLimitExceeded"}])
        check(pause * 2 / 3 <= took - unhindered < pause * 3 / 2,
              "run 7b: one 429 costs one pause of %d s: %.1f s against %.1f s" %
              (pause, took, unhindered))
        raw = [r["t"] for r in google.log() if r["method"] == "GET" and
               r["target"].startswith("/gmail/v1/users/me/messages/k02?") and
               "format=raw" in r["target"]]
        if check(len(raw) == 2, "run 7b: k02 read raw twice: %d" % len(raw)):
            refused_at, again_at = raw
            check(pause <= again_at - refused_at < pause * 3 / 2,
                  "run 7b: one pause between the refusal and the next read: %.1f s" %
                  (again_at - refused_at))
            waiting = [(m, w, v) for m, w, v in seen
                       if m > refused_at and v.get("state") == "waiting"]
            first = waiting[0] if waiting else (0, 0, {})
            check(waiting and first[0] - refused_at < 3,
                  "run 7b shows waiting within seconds of the refusal: %.1f s" %
                  (first[0] - refused_at))
            check_wait(first[2], "rate_limit", 429, False, google_origin, "run 7b")
            # The next try at the end of Google's pause, counted from its answer.
            left = (first[2].get("retry_at") or 0) - first[1]
            asked = pause - (first[0] - refused_at)
            check(asked - 1.5 <= left <= asked + 2.5,
                  "run 7b: the next try at the end of the pause: in %.1f s, %.1f s left" %
                  (left, asked))
            busy = [round(m - refused_at, 1) for m, _, v in seen
                    if refused_at + 3 < m < again_at - 1 and v.get("state") != "waiting"]
            check(not busy, "run 7b waits through the pause: %s" % busy)

        # 7c. Every message read refused while the account's profile answers.
        note("run 7c: 401 on every message read")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("u", [("%d" % n, ["INBOX"], {}) for n in range(8)])
        google.scenario(scenario_of(small, script=[
            {"path": "/gmail/v1/users/me/messages/", "method": "GET",
             "query": {"format": "raw"}, "status": 401, "reason": "authError", "repeat": True}]))
        before = len(json.loads(control(context, identity_origin + "/_log")))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") == "auth_required", 120)
        check(view.get("state") == "auth_required", "run 7c asks for a new sign-in: %s" % view)
        detail = view.get("detail") or ""
        check("HTTP 401, authError" in detail and "Invalid data" not in detail,
              "run 7c names Google's refusal: %s" % detail)
        time.sleep(3)  # the service's state checks come every second
        log = google.log()
        raw = sorted({r["target"].split("?")[0] for r in log if "format=raw" in r["target"]})
        check(len(raw) <= 3, "run 7c asked after at most three messages: %s" % raw)
        refreshes = [r for r in json.loads(control(context, identity_origin + "/_log"))[before:]
                     if "refresh_token" in r.get("body", "")]
        check(len(refreshes) <= 2, "run 7c: at most two refreshes: %d" % len(refreshes))
        # The messages refused before the account's refusal was known are the account's too:
        # none failed, all left for the resume.
        failed = report_of(driver, run).get("failures") or []
        check(not failed, "run 7c: no message failed: %s" % failed)
        check(len(google.log()) == len(log) and
              driver.call("migration_status", {"id": run}).get("ok", {}).get("state") ==
              "auth_required", "run 7c: nothing more is asked of Google: %d then %d requests" %
              (len(log), len(google.log())))
        # Google reads the messages again; the resumed run copies every one of them.
        google.scenario(scenario_of(small))
        resumed = driver.call("migration_control", {"id": run, "action": "resume"})
        check("ok" in resumed, "run 7c resumed: %s" % resumed)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        texts = json.dumps(report.get("failures") or [])
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              "Invalid data" not in texts,
              "run 7c completed after the resume: %s %s %s" % (view.get("state"), counts, texts))
        check_destination(jmap, expected_of(small), "run 7c")
        if view.get("state") not in TERMINAL:
            driver.call("migration_control", {"id": run, "action": "cancel"})
            wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 120)

        # 8. More messages than the metadata memo once held, and one too large to read.
        note("run 8: 39 messages in two labels and All Mail, one beyond the read bound")
        check(jmap.wipe(), "the destination is empty")
        small = mailbox("g", [("%d" % n, ["INBOX", "Label_1"], {}) for n in range(39)])
        huge_size = 110000000
        huge = mailbox("h", [("huge", ["INBOX"], {"size_estimate": huge_size})])
        google.scenario(scenario_of(small + huge, page_size=100))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
        report = report_of(driver, run)
        failures = report.get("failures") or []
        check(view.get("state") == "completed_with_errors" and
              [f["source_id"] for f in failures] == ["h00"],
              "run 8 fails the large message alone: %s %s" % (view.get("state"), failures))
        text = "Message of %d bytes exceeds the limit of 104857600 bytes" % huge_size
        check(failures and text in json.dumps(failures[0]),
              "the failure names the message's size: %s" % failures[:1])
        log = google.log()
        check(reads_of(log, "h00").get("raw", 0) == 0, "the large message was never downloaded")
        wrong = {m["id"]: reads_of(log, m["id"]) for m in small}
        wrong = {k: v for k, v in wrong.items() if v.get("metadata") != 1 or v.get("raw") != 1}
        check(not wrong, "each of the 39 read once for its metadata and once raw: %s" % wrong)
        check_destination(jmap, expected_of(small), "run 8")

        # 11. One label alone, then the same label again with nothing changed at the source.
        driver = one_label_runs(driver, pair, google, jmap,
                                lambda: Driver(args.driver, profile, env))

        # 9. Every token refused, however often it is renewed.
        note("run 9: every token refused")
        small = mailbox("t", [("a", ["INBOX"], {})])
        google.scenario(scenario_of(small))
        catalog = driver.call("migration_catalog", pair, timeout=120)
        collections = [c for c in catalog.get("ok", {}).get("collections", [])
                       if c.get("kind") == "mail"]
        before = len(json.loads(control(context, identity_origin + "/_log")))
        google.scenario(scenario_of(small, tokens=["no-token-is-this"]))
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": c["key"], "target": None} for c in collections]), timeout=120)
        run = started.get("ok", {}).get("id")
        check(run is not None, "run 9 started: %s" % started)
        view = wait_until(driver, run, lambda v: v.get("state") == "auth_required", 120)
        check(view.get("state") == "auth_required", "run 9 asks for a new sign-in: %s" % view)
        time.sleep(3)  # the service's state checks come every second
        log = google.log()
        refused_at = log[0]["t"] if log else 0
        refreshes = [r for r in json.loads(control(context, identity_origin + "/_log"))[before:]
                     if "refresh_token" in r.get("body", "") and r["t"] > refused_at]
        check(len(refreshes) <= 2, "the refused token cost at most two refreshes: %d" %
              len(refreshes))
        check(len(google.log()) == len(log) and
              driver.call("migration_status", {"id": run}).get("ok", {}).get("state") ==
              "auth_required", "nothing more is asked of Google: %d then %d requests" %
              (len(log), len(google.log())))
        driver.call("migration_control", {"id": run, "action": "cancel"})
        wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 120)

        # 10. The daily quota spent on the first inventory page (last: the account's requests wait
        # for its reset).
        note("run 10: 403 dailyLimitExceeded")
        small = mailbox("d", [("a", ["INBOX"], {})])
        google.scenario(scenario_of(small, script=[
            {"path": "/gmail/v1/users/me/messages", "method": "GET", "status": 403,
             "reason": "dailyLimitExceeded"}]))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") == "waiting", 120)
        check_wait(view, "daily_quota", 403, False, google_origin, "run 10")
        left = (view.get("retry_at") or 0) - time.time()
        check(3600 - 60 <= left <= 86400 + 60,
              "the wait runs to the quota's reset: %.0f s" % left)
        driver.call("migration_control", {"id": run, "action": "cancel"})
        wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 120)

        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.proc.kill()
            driver.proc.wait()
        for proc in (identity, google_proc):
            proc.terminate()
            proc.wait()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
