"""Exchange mail migrated into the Tarvexo destination through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_exchange_mail_test.py --driver PATH --fixture DIR --peers DIR --work DIR

Source: the scripted EWS endpoint with the mailbox mailbox/migration.json (nested and
non-ASCII folders, a folder named "A/B" beside A > B, categories that are no keyword ("Red
category", "$Forwarded"), a search folder, a post among the
messages, 8-bit headers, no Message-ID, two messages sharing one, a message of 3 MiB, a message
whose MIME is built anew at each export, 210 messages in one folder). Destination: Cyrus user
KIM, read on its own by tests/peers/jmap_check.py and a few JMAP calls of this script.

1. Every mail folder ("A/B" arriving as "A∕B", apart from B inside A), with a message
   deleted from the source between two inventory pages of the large folder, one it had not
   listed yet and one it had listed moved (getting a new ItemId) into a folder listed before
   it (each arrives there once, and neither fails under its old ItemId), and the driver
   killed with SIGKILL several times, once right after the
   re-exported message reached the destination; each time the driver is started again on the
   same profile and the run goes on by itself.
1b. The same folders again on the same profile: every message already present, none failed.
2. A few folders on a new profile into the emptied destination, with ErrorServerBusy (its
   BackOffMilliseconds) and then an HTTP 503 with Retry-After: the run shows "waiting", then
   completes with no failed item.
3. The same folders on a new profile, the password refused (401) once during the copy: the run
   asks for a sign-in; resumed with the stored password, it sends its requests again and
   completes with no failed item.
4. A few folders on a new profile, a message of the Inbox moved (with a new ItemId) into the
   folder listed last while the run reads what changed after the listing: it arrives there
   once, nothing fails, and each folder's feed is read from its start once, then only onwards.
5. The same folders with the flat A/B on a new profile: while the run reads what changed, one
   of the two messages sharing a Message-ID moves twice (A > B, the Inbox, Inbox/Projects) and
   the message without a Message-ID moves once: each arrives once where it went, none failed.
6. The Archive and Bulk (pages of 10) on a new profile: Bulk's first 20 messages, listed
   already, move into the Archive while Bulk is still listed: each arrives there once, none
   failed.
7. Folders of 30, 40 and 60 messages (mailbox/small-pages.json) whose feed answers pages of 1,
   2 and 3 messages, each on a new profile: every message arrives, none failed.
Every run must leave every message once, byte for byte, in its mapped folder with its state as
keywords and its received time, and the fixture's log must hold no write operation.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "apps", "migration", "tests", "peer"))
from driver_accounts_test import RESULTS, keyword_of, run_main, check, read_env, write_trust  # noqa: E402
from driver_exchange_test import make_ca  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, Jmap, add_account, note, settings  # noqa: E402

WRITES = {"CreateItem", "UpdateItem", "DeleteItem", "MoveItem", "CopyItem", "SendItem",
          "CreateFolder", "UpdateFolder", "DeleteFolder", "EmptyFolder",
          "SetUserOofSettingsRequest"}
DELETED_BETWEEN_PAGES = "AAMkAGI1-bulk-3"
# On the second page (ids are listed in their sort order), so not listed yet when it moves;
# Archive was listed before Bulk.
MOVED_BETWEEN_PAGES = ("AAMkAGI1-bulk-95", "bulk message 95", "folder-archive")
# On the first page, so listed under its old ItemId before it moves to Archive: its old id no
# longer reads, and it is copied once, under its new one, and not reported failed.
MOVED_AFTER_LISTING = ("AAMkAGI1-bulk-1", "bulk message 1", "folder-archive")
FLAT_A_B = "mail:folder-a-slash-b"
# In the Inbox, listed before Inbox/Projects (the last folder of run 4), into which it moves
# while the run reads what changed after the listing.
MOVED_IN_ROUND = ("AAMkAGI1-read", "Budget review", "folder-projects")


class Fixture:
    def __init__(self, fixture_dir, work, mailboxes=None):
        ca, cert, key = make_ca(work)
        self.ca = ca
        port_file = os.path.join(work, "port")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-I", "-B", os.path.join(fixture_dir, "ews_fixture.py"), "--cert", cert,
             "--key", key, "--port-file", port_file, "--answers", os.path.join(fixture_dir, "xml"),
             "--mailboxes", mailboxes or os.path.join(fixture_dir, "mailbox")])
        for _ in range(500):
            if os.path.exists(port_file):
                break
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())
        self.context = ssl.create_default_context(cafile=ca)
        self.url = "https://127.0.0.1:%d/EWS/Exchange.asmx" % self.port

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        return urllib.request.urlopen("https://127.0.0.1:%d/_control/%s" % (self.port, path),
                                      data=data, context=self.context).read().decode()

    def operations(self):
        return [line.split() for line in self.control("log").splitlines()]

    def close(self):
        self.proc.kill()
        self.proc.wait()


class JmapProbe:
    """A few JMAP calls of its own on the destination: mailbox ids and parents, and whether a
    message has arrived."""

    def __init__(self, env, user, password):
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.context = ssl.create_default_context(cafile=env["CA_FILE"])
        session = json.loads(self._request("GET", env["JMAP_SESSION_URL"]))
        self.api = urllib.parse.urljoin(env["JMAP_SESSION_URL"], session["apiUrl"])
        self.account = session["primaryAccounts"]["urn:ietf:params:jmap:mail"]

    def _request(self, method, url, body=None):
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(parts.netloc, timeout=60, context=self.context)
        conn.request(method, parts.path or "/", body=body,
                     headers={"Authorization": self.auth, "Content-Type": "application/json"})
        data = conn.getresponse().read()
        conn.close()
        return data

    def call(self, name, args):
        body = json.dumps({"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
                           "methodCalls": [[name, dict(args, accountId=self.account), "c"]]})
        return json.loads(self._request("POST", self.api, body.encode()))["methodResponses"][0][1]

    def by_message_id(self, message_id):
        found = self.call("Email/query", {"filter": {"header": ["Message-ID", message_id]}})
        if not found.get("ids"):
            return []
        return self.call("Email/get", {"ids": found["ids"],
                                       "properties": ["mailboxIds", "subject"]})["list"]

    def mailboxes(self):
        return {m["id"]: m for m in self.call("Mailbox/get", {"ids": None})["list"]}



def expected_messages(fixture_dir, seed_name="migration.json"):
    """What the destination must hold, read from the seed itself: by subject, the accepted
    SHA-256 digests, the source folder id, keywords and received time."""
    base = os.path.join(fixture_dir, "mailbox")
    with open(os.path.join(base, seed_name), encoding="utf-8") as f:
        seed = json.load(f)
    out = {}

    def read(name):
        with open(os.path.join(base, name), "rb") as m:
            return m.read()

    for item in seed["items"]:
        # A post is copied from its MIME like a message.
        if item["kind"] not in ("Message", "PostItem"):
            continue
        fields = dict((k, v) for k, v in item["fields"])
        if item.get("mime_variants"):
            digests = {hashlib.sha256(read(v)).hexdigest() for v in item["mime_variants"]}
        else:
            data = read(item["mime"])
            if item.get("mime_pad"):
                line = b"Padding text of a big message, the same on every line of it.\r\n"
                data += line * (max(0, item["mime_pad"] - len(data)) // len(line) + 1)
            digests = {hashlib.sha256(data).hexdigest()}
        keywords = set()
        if fields.get("IsRead") == "true":
            keywords.add("$seen")
        if isinstance(fields.get("Flag"), dict) and fields["Flag"].get("FlagStatus") == "Flagged":
            keywords.add("$flagged")
        if item.get("last_verb") in (102, 103):
            keywords.add("$answered")
        if item.get("last_verb") == 104:
            keywords.add("$forwarded")
        for category in (fields.get("Categories") or {}).get("String", []):
            keywords.add(keyword_of(category))
        out[fields["Subject"]] = {"sha256": digests, "folder": item["folder"],
                                  "keywords": keywords,
                                  "received": fields["DateTimeReceived"]}
    for batch in seed.get("generated", []):
        for n in range(batch["count"]):
            prefix = batch["prefix"]
            head = ("From: Bob <bob@example.test>\r\nTo: ann@example.test\r\n"
                    "Subject: %s message %d\r\nMessage-ID: <%s-%d@example.test>\r\n"
                    "Date: %s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "\r\n" % (prefix, n, prefix, n,
                              time.strftime("%a, %d %b %Y %H:%M:%S +0000",
                                            time.gmtime(1735689600 + n * 60)))).encode()
            line = ("Line of %s message %d.\r\n" % (prefix, n)).encode()
            body = line * max(1, (batch.get("bytes", 600) - len(head)) // len(line))
            out["%s message %d" % (prefix, n)] = {
                "sha256": {hashlib.sha256(head + body).hexdigest()}, "folder": batch["folder"],
                "keywords": {"$seen"} if n % 2 else set(),
                "received": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                          time.gmtime(1735689600 + n * 60))}
    return out


def subject_of(email, expected):
    for subject, want in expected.items():
        if email["sha256"] in want["sha256"]:
            return subject
    return None


def check_run(jmap, expected, report, folder_paths, what, missing_ok=()):
    """Every expected message once, byte for byte, in its folder, with its keywords and time."""
    found = jmap._run("emails")
    counts = report.get("run", {}).get("counts", {})
    failures = report.get("failures", [])
    for f in failures:
        print("  failed item %s: %s" % (f.get("source_id"), f.get("reason")), flush=True)
    by_subject = {}
    for email in found:
        by_subject.setdefault(subject_of(email, expected), []).append(email)
    check(None not in by_subject, "%s: nothing else arrived: %s" %
          (what, [e["sha256"][:12] for e in by_subject.get(None, [])]))
    for subject, want in expected.items():
        got = by_subject.get(subject, [])
        if subject in missing_ok and not got:
            continue
        if not check(len(got) == 1, "%s: %r arrived once (%d)" % (what, subject, len(got))):
            continue
        email = got[0]
        check(email["mailboxes"] == [folder_paths[want["folder"]]],
              "%s: %r in %s: %s" % (what, subject, folder_paths[want["folder"]],
                                    email["mailboxes"]))
        check({k.lower() for k in email["keywords"]} == want["keywords"],
              "%s: %r keywords %s, want %s" % (what, subject, email["keywords"],
                                               sorted(want["keywords"])))
        check((email["receivedAt"] or "")[:19] == want["received"][:19],
              "%s: %r received %s, want %s" % (what, subject, email["receivedAt"],
                                               want["received"]))
    wanted = len(expected) - len([s for s in missing_ok if not by_subject.get(s)])
    check(counts.get("verified") == wanted,
          "%s: %s verified of %d: %s" % (what, counts.get("verified"), wanted, counts))
    return failures


def wait_until(driver, run, predicate, timeout, seen=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        view = driver.call("migration_status", {"id": run}).get("ok", {})
        if seen is not None:
            seen.add(view.get("state"))
        if predicate(view) or view.get("state") in TERMINAL:
            return view
        time.sleep(0.1)
    return driver.call("migration_status", {"id": run}).get("ok", {})


def progress(view):
    c = view.get("counts", {})
    return c.get("verified", 0) + c.get("failed", 0)


def start(driver, source, target, wanted):
    catalog = driver.call("migration_catalog", {"source": source, "target": target})
    if not check("ok" in catalog, "catalog: %s" % catalog):
        return None, None
    collections = [c for c in catalog["ok"]["collections"] if c["kind"] == "mail"]
    keys = [c["key"] for c in collections if wanted(c)]
    started = driver.call("migration_start", {"source": source, "target": target,
                                              "selections": [{"key": k, "target": None}
                                                             for k in keys]})
    check("ok" in started, "started: %s" % started)
    return started.get("ok", {}).get("id"), sorted(c["name"] for c in collections)


def folder_paths(probe):
    """Source folder id to the destination path the run must use."""
    boxes = probe.mailboxes()
    inbox = next(m["name"] for m in boxes.values() if m.get("role") == "inbox")
    return {"folder-inbox": inbox, "folder-projects": inbox + "/Projects",
            "folder-archive": "Archiv – Été 2024", "folder-a-b": "A/B",
            "folder-a-slash-b": "A\u2215B", "folder-bulk": "Bulk", "folder-thirty": "Thirty",
            "folder-forty": "Forty", "folder-sixty": "Sixty"}


def no_writes(fixture, what):
    writes = [op for op in fixture.operations() if len(op) > 3 and op[3] in WRITES]
    check(not writes, "%s: the source was never written to: %s" % (what, writes[:5]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    random.seed(args.seed)
    note("random seed %d" % args.seed)
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    fixture = Fixture(args.fixture, work)
    try:
        run_both(args, cyrus, fixture, work)
    finally:
        fixture.close()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


def run_both(args, cyrus, fixture, work):
    trust = write_trust(os.path.join(work, "trust.pem"), fixture.ca, cyrus["CA_FILE"])
    env = dict(os.environ, SSL_CERT_FILE=trust)
    user, password = cyrus["KIM_USER"], cyrus["KIM_PASS"]
    jmap = Jmap(cyrus, user, password)
    check(jmap.wipe(), "the destination starts empty")
    probe = JmapProbe(cyrus, user, password)
    expected = expected_messages(args.fixture)
    destination = settings("Tarvexo", "kim@example.test",
                           {"jmap_session_url": cyrus["JMAP_SESSION_URL"]})
    source_settings = settings("ExchangeEws", "ann@example.test", {"ews_url": fixture.url})

    # ---- 1: every mail folder, a deletion between two pages, killed and started again ----
    fixture.control("reset", {"auth": "basic", "seed": "migration.json"})
    fixture.control("when", {"operation": "SyncFolderItems", "contains": "folder-bulk",
                             "skip": 1,
                             "action": {"mutate": [
                                 {"op": "delete", "id": DELETED_BETWEEN_PAGES},
                                 {"op": "move", "id": MOVED_BETWEEN_PAGES[0],
                                  "folder": MOVED_BETWEEN_PAGES[2],
                                  "new_id": MOVED_BETWEEN_PAGES[0] + "-moved"},
                                 {"op": "move", "id": MOVED_AFTER_LISTING[0],
                                  "folder": MOVED_AFTER_LISTING[2],
                                  "new_id": MOVED_AFTER_LISTING[0] + "-moved"}]}})
    for moved in (MOVED_BETWEEN_PAGES, MOVED_AFTER_LISTING):
        expected[moved[1]]["folder"] = moved[2]
    profile = os.path.join(work, "profile-1")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, user, password, True)
    source = add_account(driver, source_settings, "ann", "ann-secret", False)
    if not (target and source):
        driver.close()
        return
    target, source = target["id"], source["id"]
    run, names = start(driver, source, target, lambda c: True)
    check("Unread Mail" not in names and "Calendar" not in names and "Contacts" not in names,
          "the catalog holds mail folders only, no search folder: %s" % names)
    check(names.count("A/B") == 2 and "Inbox/Projects" in names and "Archiv – Été 2024" in names,
          "the catalog names nested and non-ASCII folders and both A/B: %s" % names)
    note("run 1 started")

    # Killed twice at random points of the copy, then once the re-exported message has
    # reached the destination (between its import and its receipt, as a rule: the driver still
    # has to read it back); each time started again on the same profile. The points are counts
    # of settled messages, so a fast machine still stops the run on its way.
    total = len(expected)
    for n, (low, high) in enumerate(((0, total // 4), (total // 3, 2 * total // 3))):
        if n:
            driver = Driver(args.driver, profile, env)
        aim = random.randint(low, high)
        view = wait_until(driver, run, lambda v: progress(v) >= aim, 300)
        driver.kill()
        note("stopped at %d of %d (%s)" % (progress(view), total, view.get("state")))
        check(view.get("state") not in TERMINAL, "the run was stopped on its way: %s" % view)
    driver = Driver(args.driver, profile, env)
    deadline = time.monotonic() + 300
    arrived = False
    while time.monotonic() < deadline and not arrived:
        arrived = bool(probe.by_message_id("<variant-1@example.test>"))
        if not arrived:
            time.sleep(0.01)
    driver.kill()
    check(arrived, "the re-exported message reached the destination before the kill")
    note("stopped with the re-exported message in the destination")
    driver = Driver(args.driver, profile, env)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    check(view.get("state") in ("completed", "completed_with_errors"), "run 1 ended: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    deleted_subject = "bulk message 3"
    failures = check_run(jmap, expected, report, folder_paths(probe), "run 1",
                         missing_ok=(deleted_subject,))
    check(all(DELETED_BETWEEN_PAGES in json.dumps(f) for f in failures),
          "run 1: no failed item but the message deleted meanwhile: %s" % failures)
    nested = [e for e in probe.by_message_id("<shared-id@example.test>")]
    boxes = probe.mailboxes()
    check(len(nested) == 2 and all(
        boxes[m]["name"] == "B" and boxes[boxes[m]["parentId"]]["name"] == "A"
        for e in nested for m in e["mailboxIds"]), "run 1: A > B is B inside A")
    no_writes(fixture, "run 1")
    note("run 1 checked")

    # ---- 1b: the same folders again on the same profile: every copy is found ----
    driver = Driver(args.driver, profile, env)
    run, _ = start(driver, source, target, lambda c: True)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    counts = report.get("run", {}).get("counts", {})
    held = len(expected) - 1  # all but the message deleted during run 1
    check(view.get("state") == "completed" and counts.get("failed") == 0 and
          counts.get("verified") == held and counts.get("already_present") == held,
          "run 1b: every message already present, none failed: %s %s" %
          (counts, report.get("failures", [])[:3]))
    check(len(jmap._run("emails")) == held, "run 1b: nothing arrived twice")
    no_writes(fixture, "run 1b")

    # ---- 2: throttled twice, waiting, then complete ----
    check(jmap.wipe(), "the destination emptied again")
    fixture.control("reset", {"auth": "basic", "seed": "migration.json"})
    fixture.control("when", {"operation": "GetItem", "skip": 2,
                             "action": {"busy_ms": 2500, "times": 2}})
    profile = os.path.join(work, "profile-2")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, user, password, True)
    source = add_account(driver, source_settings, "ann", "ann-secret", False)
    if not (target and source):
        driver.close()
        return
    small = ("Inbox", "Inbox/Projects", "A", "A/B")
    run, _ = start(driver, source["id"], target["id"],
                   lambda c: c["name"] in small and c["key"] != FLAT_A_B)
    view = wait_until(driver, run, lambda v: v.get("state") == "waiting", 120)
    check(view.get("state") == "waiting", "run 2 waits on ErrorServerBusy: %s" % view)
    # Then an HTTP 503 with Retry-After on the next read, once the run goes on.
    fixture.control("when", {"operation": "GetItem",
                             "action": {"status": 503, "body": "",
                                        "raw_headers": ["Retry-After: 2"], "times": 2}})
    # The busy wait and the 503 wait can follow each other with no visible running state in
    # between, so the 503 wait is told by the status it names.
    view = wait_until(driver, run, lambda v: v.get("state") == "waiting" and
                      (v.get("retry_info") or {}).get("http_status") == 503, 120)
    retry = view.get("retry_info") or {}
    check(view.get("state") == "waiting" and retry.get("server_delay") is True,
          "run 2 waits on 503 with Retry-After: %s" % view)
    view = wait_until(driver, run, lambda v: False, 120)
    check(view.get("state") == "completed", "run 2 completed: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    subset = {s: e for s, e in expected.items()
              if e["folder"] in ("folder-inbox", "folder-projects", "folder-a-b")}
    failures = check_run(jmap, subset, report, folder_paths(probe), "run 2")
    check(not failures, "run 2: no failed item: %s" % failures)
    log = fixture.operations()
    check(sum(1 for op in log if op[3] == "GetItem") >= 4 + len(subset),
          "run 2: the throttled reads were repeated: %d GetItem" %
          sum(1 for op in log if op[3] == "GetItem"))
    no_writes(fixture, "run 2")

    # ---- 3: the password refused once during the copy, then the user resumes ----
    check(jmap.wipe(), "the destination emptied for run 3")
    fixture.control("reset", {"auth": "basic", "seed": "migration.json"})
    fixture.control("when", {"operation": "GetItem", "skip": 2,
                             "action": {"status": 401, "body": ""}})
    profile = os.path.join(work, "profile-3")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, user, password, True)
    source = add_account(driver, source_settings, "ann", "ann-secret", False)
    if not (target and source):
        driver.close()
        return
    run, _ = start(driver, source["id"], target["id"],
                   lambda c: c["name"] in small and c["key"] != FLAT_A_B)
    view = wait_until(driver, run, lambda v: v.get("state") == "auth_required", 120)
    check(view.get("state") == "auth_required", "run 3 asks for a sign-in: %s" % view)
    before = len(fixture.operations())
    resumed = driver.call("migration_control", {"id": run, "action": "resume"})
    check("ok" in resumed, "run 3 resumed: %s" % resumed)
    view = wait_until(driver, run, lambda v: False, 120)
    check(view.get("state") == "completed", "run 3 completed after the resume: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    check(len(fixture.operations()) > before,
          "run 3: the resume sent its requests: %d before it, %d after" %
          (before, len(fixture.operations())))
    failures = check_run(jmap, subset, report, folder_paths(probe), "run 3")
    check(not failures, "run 3: no failed item: %s" % failures)
    no_writes(fixture, "run 3")

    # ---- 4: a move into the last folder while the run reads what changed ----
    check(jmap.wipe(), "the destination emptied for run 4")
    fixture.control("reset", {"auth": "basic", "seed": "migration.json"})
    # The Inbox's feed is read once from its start (one page), then from its state: that
    # second read is the rounds' after the listing. Inbox/Projects is listed last.
    fixture.control("when", {"operation": "SyncFolderItems", "contains": 'Id="folder-inbox"',
                             "skip": 1,
                             "action": {"mutate": [
                                 {"op": "move", "id": MOVED_IN_ROUND[0],
                                  "folder": MOVED_IN_ROUND[2],
                                  "new_id": MOVED_IN_ROUND[0] + "-moved"}]}})
    profile = os.path.join(work, "profile-4")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, user, password, True)
    source = add_account(driver, source_settings, "ann", "ann-secret", False)
    if not (target and source):
        driver.close()
        return
    before = len(fixture.operations())
    run, _ = start(driver, source["id"], target["id"],
                   lambda c: c["name"] in small and c["key"] != FLAT_A_B)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 120)
    check(view.get("state") == "completed", "run 4 completed: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    moved = {s: dict(e) for s, e in subset.items()}
    moved[MOVED_IN_ROUND[1]]["folder"] = MOVED_IN_ROUND[2]
    failures = check_run(jmap, moved, report, folder_paths(probe), "run 4")
    check(not failures, "run 4: no failed item: %s" % failures)
    # Answered requests only: a request the fixture challenged comes again, signed in.
    log = [op for op in fixture.operations()[before:]
           if op[2] in ("basic", "ntlm", "ntlm-connection")]
    bodies = [fixture.control("body?index=%s" % op[0]) for op in log if op[3] == "SyncFolderItems"]
    for folder in ("folder-a", "folder-a-b", "folder-inbox", "folder-projects"):
        reads = [b for b in bodies if 'Id="%s"' % folder in b]
        fresh = [b for b in reads if "<m:SyncState>" not in b or "<m:SyncState></m:SyncState>" in b]
        check(len(fresh) == 1 and len(reads) > 1,
              "run 4: %s read from its start once, then onwards: %d of %d" %
              (folder, len(fresh), len(reads)))
    no_writes(fixture, "run 4")

    # ---- 5: moved twice, and without a Message-ID, while the run reads what changed ----
    check(jmap.wipe(), "the destination emptied for run 5")
    fixture.control("reset", {"auth": "basic", "seed": "migration.json"})
    # Before the rounds' first read of the Inbox, a look-alike (it shares its Message-ID with
    # the other one in A > B) moves into the Inbox and the message without a Message-ID into
    # Inbox/Projects; before the second round's read of Inbox/Projects the look-alike moves on
    # there. Each move gives a new ItemId.
    dup, dup_subject = "AAMkAGI1-dup1", "Same identifier 1"
    noid, noid_subject = "AAMkAGI1-noid", "No identifier"
    fixture.control("when", {"operation": "SyncFolderItems", "contains": 'Id="folder-inbox"',
                             "skip": 1,
                             "action": {"mutate": [
                                 {"op": "move", "id": dup, "folder": "folder-inbox",
                                  "new_id": dup + "-moved"},
                                 {"op": "move", "id": noid, "folder": "folder-projects",
                                  "new_id": noid + "-moved"}]}})
    fixture.control("when", {"operation": "SyncFolderItems", "contains": 'Id="folder-projects"',
                             "skip": 2,
                             "action": {"mutate": [
                                 {"op": "move", "id": dup + "-moved", "folder": "folder-projects",
                                  "new_id": dup + "-moved-twice"}]}})
    profile = os.path.join(work, "profile-5")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, user, password, True)
    source = add_account(driver, source_settings, "ann", "ann-secret", False)
    if not (target and source):
        driver.close()
        return
    run, _ = start(driver, source["id"], target["id"], lambda c: c["name"] in small)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 180)
    check(view.get("state") == "completed", "run 5 completed: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    chain = {s: dict(e) for s, e in expected.items()
             if e["folder"] in ("folder-inbox", "folder-projects", "folder-a-b",
                                "folder-a-slash-b")}
    chain[dup_subject]["folder"] = "folder-projects"
    chain[noid_subject]["folder"] = "folder-projects"
    failures = check_run(jmap, chain, report, folder_paths(probe), "run 5")
    check(not failures, "run 5: no failed item: %s" % failures)
    no_writes(fixture, "run 5")

    # ---- 6: messages already listed move into a folder listed before theirs ----
    check(jmap.wipe(), "the destination emptied for run 6")
    fixture.control("reset", {"auth": "basic", "seed": "migration.json", "pages": {"sync": 10}})
    # Bulk's first two pages in its listing order; they move once three pages were listed,
    # into the Archive, whose listing has ended.
    listed_first = sorted("AAMkAGI1-bulk-%d" % n for n in range(210))[:20]
    fixture.control("when", {"operation": "SyncFolderItems", "contains": 'Id="folder-bulk"',
                             "skip": 3,
                             "action": {"mutate": [
                                 {"op": "move", "id": i, "folder": "folder-archive",
                                  "new_id": i + "-moved"} for i in listed_first]}})
    profile = os.path.join(work, "profile-6")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, user, password, True)
    source = add_account(driver, source_settings, "ann", "ann-secret", False)
    if not (target and source):
        driver.close()
        return
    run, _ = start(driver, source["id"], target["id"],
                   lambda c: c["key"] in ("mail:folder-archive", "mail:folder-bulk"))
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    check(view.get("state") == "completed", "run 6 completed: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    # From the seed again: run 1's moves are not this run's.
    into = {s: e for s, e in expected_messages(args.fixture).items()
            if e["folder"] in ("folder-archive", "folder-bulk")}
    for i in listed_first:
        into["bulk message %s" % i.rsplit("-", 1)[1]]["folder"] = "folder-archive"
    failures = check_run(jmap, into, report, folder_paths(probe), "run 6")
    check(not failures, "run 6: no failed item: %s" % failures)
    no_writes(fixture, "run 6")

    small_pages_runs(args, fixture, jmap, probe, destination, source_settings, user, password,
                     work, env)


def small_pages_runs(args, fixture, jmap, probe, destination, source_settings, user, password,
                     work, env):
    """Run 7: the server sizes the feed's pages; a page of one message is progress as much as
    a full one, so every folder is listed whole."""
    small = expected_messages(args.fixture, "small-pages.json")
    for size, folder in ((1, "folder-thirty"), (2, "folder-forty"), (3, "folder-sixty")):
        what = "run 7, pages of %d" % size
        note(what)
        check(jmap.wipe(), "the destination emptied for %s" % what)
        fixture.control("reset", {"auth": "basic", "seed": "small-pages.json",
                                  "pages": {"sync": size}})
        profile = os.path.join(work, "profile-7-%d" % size)
        driver = Driver(args.driver, profile, env)
        target = add_account(driver, destination, user, password, True)
        source = add_account(driver, source_settings, "ann", "ann-secret", False)
        if not (target and source):
            driver.close()
            return
        run, _ = start(driver, source["id"], target["id"], lambda c: c["key"] == "mail:" + folder)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        check(view.get("state") == "completed", "%s completed: %s" % (what, view))
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        driver.close()
        into = {s: e for s, e in small.items() if e["folder"] == folder}
        failures = check_run(jmap, into, report, folder_paths(probe), what)
        check(not failures, "%s: no failed item: %s" % (what, failures))
        pages = [op for op in fixture.operations() if len(op) > 3 and op[3] == "SyncFolderItems"]
        check(len(pages) >= len(into) // size,
              "%s: the feed was read in its small pages: %d" % (what, len(pages)))
        no_writes(fixture, what)


if __name__ == "__main__":
    run_main(main)
