"""Microsoft 365 mailboxes moved into a Tarvexo account through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_graph_test.py --driver PATH --fixtures DIR --graph DIR --peers DIR
      --work DIR [--kills N]

The source is the scripted Graph service (graph_fixture.py) holding the seed mailbox of
tests/fixture/mailbox (nested and non-ASCII folders, five well-known folders and no archive,
an Inbox of several pages, categories (some with spaces, as Outlook names them), flagged,
read, unread, a draft, arrivals across years, a message of 3 MiB, one without Message-ID), signed in as a user would: account_microsoft with
the browser stand-in at the identity fixture. The destination is Cyrus user GRACE, emptied
before each run and read back by tests/peers/jmap_check.py alone. Runs, one after another on
one profile:
  1. the seed, the driver killed with SIGKILL at random moments and started again until the
     run completes: every message once, byte-identical to its $value, in its mapped folder,
     with its keywords and arrival second; the service saw GET requests only;
  1b. the seed again on the same profile, onto what run 1 left: every message already present,
     none failed, nothing read from the bodies, nothing arrives twice;
  2. a 429 with Retry-After on the first inventory page: the run shows `waiting`, then
     completes without a failed item;
  3. a 401 on a message read: one token refresh, the request repeated with the new token, the
     run completes;
  4. a message whose read state changes between the two state reads of its copy: it fails as
     an item (Conflict); retrying the failed items brings it over once it rests;
  5. messages moved between two selected folders during the listing (one listed already, one
     not yet, one into a folder not listed yet), beside a search folder over both that shows
     the unread ones: each arrives once, in the folder that holds it at the end, none fails;
  6. one message answering 401 whatever the token while the account's own endpoint answers:
     it fails alone with the service's reason, the others arrive and the run completes;
  7. a folder whose paging ends early and whose delta round then repeats the same messages
     under fresh skip tokens for ever: the folder fails by name with the number of its
     messages not copied after a bounded number of requests, the messages it listed and every
     other folder arrive.
  8. a message moved into the last folder while the run reads what changed after the
     listing, and one moved during the listing and again during the copy: each arrives once,
     in the folder that holds it, and after the listing only the delta links are read.
  9. a folder of several pages whose delta round first answers three empty pages under fresh
     skip tokens, one of its messages deleted just before it is read: the folder is listed
     whole and not reported failed, the deleted message fails alone, named by its subject,
     sender and arrival, and the others arrive.
  10. with "Left A" and "Left B" selected and "Left out" not: two messages listed in A move
     during its listing, one into B and one out of the selection: the first arrives once, in B;
     the second once, in A, with a note naming A and "Left out"; none fails.
  11. folders of 30, 40 and 60 messages in pages of 1, 2 and 3, whose delta rounds first
     answer 10, 20 and 20 empty pages under fresh skip tokens: each folder is listed whole and
     not reported failed, every message arrives once.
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

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, keyword_of, run_main, Driver, check, make_ca, read_env, write_trust  # noqa: E402
from driver_microsoft_test import control, microsoft_env, start_fixture  # noqa: E402
from driver_pop3_test import TERMINAL, Jmap, wait_until  # noqa: E402
from imap_migration_test import wait_settled  # noqa: E402

ROLES = {"inbox": "inbox", "sentitems": "sent", "drafts": "drafts", "deleteditems": "trash",
         "junkemail": "junk"}


def note(what):
    print("%s %s" % (time.strftime("%H:%M:%S"), what), flush=True)


class Graph:
    """The scripted service: its scenario, its log and the bytes of its messages."""

    def __init__(self, origin, context):
        self.origin, self.context = origin, context

    def scenario(self, scenario):
        control(self.context, self.origin + "/_scenario", json.dumps(scenario))

    def log(self):
        return json.loads(control(self.context, self.origin + "/_log"))

    def folders(self):
        """Each message's folder as the service holds it now."""
        state = json.loads(control(self.context, self.origin + "/_state"))
        return {i: m["folder"] for i, m in state["messages"].items()}

    def value(self, message_id):
        import urllib.request
        request = urllib.request.Request(
            self.origin + "/v1.0/me/messages/%s/$value" % message_id,
            headers={"Authorization": "Bearer check"})
        with urllib.request.urlopen(request, context=self.context) as answer:
            return answer.read()



def expected_of(graph, seed):
    """What the destination must hold: per message its digest, folder path, keywords, arrival."""
    folders = {f["id"]: f for f in seed["folders"]}

    def path(folder_id):
        folder = folders[folder_id]
        if folder.get("parent") is None:
            return folder["displayName"]
        return path(folder["parent"]) + "/" + folder["displayName"]

    out = []
    for m in seed["messages"]:
        keywords = {keyword_of(c) for c in m.get("categories", [])}
        if m.get("isRead"):
            keywords.add("$seen")
        if m.get("flagStatus") == "flagged":
            keywords.add("$flagged")
        if m.get("isDraft"):
            keywords.add("$draft")
        folder = folders[m["folder"]]
        out.append({"id": m["id"], "sha256": hashlib.sha256(graph.value(m["id"])).hexdigest(),
                    "path": path(m["folder"]), "role": ROLES.get(folder.get("wellKnown")),
                    "keywords": sorted(keywords), "received": m["receivedDateTime"][:19]})
    return out


def check_destination(jmap, expected, what):
    emails = jmap._run("emails")
    by_role = {b["role"]: b["path"] for b in jmap._run("mailboxes") if b.get("role")}
    by_digest = {}
    for email in emails:
        by_digest.setdefault(email["sha256"], []).append(email)
    check(len(emails) == len(expected), "%s: %d destination messages for %d" %
          (what, len(emails), len(expected)))
    for item in expected:
        found = by_digest.get(item["sha256"], [])
        if not check(len(found) == 1, "%s: %s is there once, byte-identical (found %d)" %
                     (what, item["id"], len(found))):
            continue
        email = found[0]
        wanted = by_role.get(item["role"], item["path"]) if item["role"] else item["path"]
        check(email["mailboxes"] == [wanted], "%s: %s in %s: %s" %
              (what, item["id"], wanted, email["mailboxes"]))
        check(sorted(email["keywords"]) == item["keywords"], "%s: keywords of %s: %s for %s" %
              (what, item["id"], email["keywords"], item["keywords"]))
        check(email["receivedAt"].startswith(item["received"]), "%s: arrival of %s: %s for %s" %
              (what, item["id"], email["receivedAt"], item["received"]))


def stand_in_message(tag, suffix, folder, read=True):
    """A message of the stand-in's mailbox, "AAMkAGI2-<tag>-<suffix>_=" in `folder`, with a
    Message-ID of its own; answers it and that Message-ID."""
    message_id = "%s@contoso.example" % uuid.uuid4().hex
    mime = ("From: Ann <ann@contoso.example>\r\nTo: Grace <grace@example.test>\r\n"
            "Subject: %s %s\r\nMessage-ID: <%s>\r\n"
            "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nBody of %s.\r\n"
            % (tag, suffix, message_id, suffix))
    return ({"id": "AAMkAGI2-%s-%s_=" % (tag, suffix), "folder": folder, "mime": mime,
             "receivedDateTime": "2026-12-01T10:00:00Z", "isRead": read}, message_id)


def small_mailbox(tag, messages):
    """One folder under the root holding `messages` [(suffix, extra members)]."""
    folder = "AAMkAGI2-%s_=" % tag
    out = {"folders": [{"id": folder, "displayName": "Run %s" % tag, "parent": None}],
           "messages": []}
    for suffix, extra in messages:
        out["messages"].append(dict(stand_in_message(tag, suffix, folder)[0], **extra))
    return out


def moves_mailbox():
    """Folders A and B and a search folder over both showing the unread ones; after the first
    page of A, a2 (not listed yet) moves to B; after the first page of B, b1 (listed) and b3
    (not yet) move to A. Answers the mailbox, the moves and where each message is at the end."""
    box = {"folders": [{"id": "AAMkAGI2-moves-a_=", "displayName": "Moves A", "parent": None},
                       {"id": "AAMkAGI2-moves-b_=", "displayName": "Moves B", "parent": None},
                       {"id": "AAMkAGI2-moves-unread_=", "displayName": "Unread in A and B",
                        "parent": None, "unreadOnly": True,
                        "searchOver": ["AAMkAGI2-moves-a_=", "AAMkAGI2-moves-b_="]}],
           "messages": []}
    unread = {"a1", "b2", "b3"}
    message_ids = {}
    for suffix in ("a1", "a2", "b1", "b2", "b3", "b4"):
        message, message_ids[suffix] = stand_in_message(
            "moves", suffix, "AAMkAGI2-moves-%s_=" % suffix[0], suffix not in unread)
        box["messages"].append(message)
    moves = [{"folder": "AAMkAGI2-moves-a_=", "message": "AAMkAGI2-moves-a2_=",
              "to": "AAMkAGI2-moves-b_="},
             {"folder": "AAMkAGI2-moves-b_=", "message": "AAMkAGI2-moves-b1_=",
              "to": "AAMkAGI2-moves-a_="},
             {"folder": "AAMkAGI2-moves-b_=", "message": "AAMkAGI2-moves-b3_=",
              "to": "AAMkAGI2-moves-a_="}]
    at_end = {"a1": "Moves A", "a2": "Moves B", "b1": "Moves A", "b2": "Moves B",
              "b3": "Moves A", "b4": "Moves B"}
    return box, moves, {message_ids[s]: (s, folder) for s, folder in at_end.items()}


def endless_delta_run(driver, pair, graph, jmap):
    """Run 7: "Endless" holds six messages; its second page answers empty, as if the paging
    ended there, and its delta round repeats its first three messages for ever. "Calm" holds
    two."""
    check(jmap.wipe(), "the destination is empty")
    endless = small_mailbox("endless", [("e%d" % n, {}) for n in range(1, 7)])
    calm = small_mailbox("calm", [("c1", {}), ("c2", {})])
    box = {"folders": endless["folders"] + calm["folders"],
           "messages": endless["messages"] + calm["messages"]}
    folder = endless["folders"][0]["id"]
    graph.scenario({"mailbox": box, "page_size": 3, "endless_delta": [folder], "script": [
        {"path": "/v1.0/me/mailFolders('%s')/messages" % folder, "match": "skip=3",
         "forever": True, "json": {"value": []}}]})
    run, _ = start_run(driver, pair)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    report = report_of(driver, run)
    counts = report.get("run", {}).get("counts", {})
    reasons = [f.get("reason", "") for f in report.get("failures") or []]
    check(view.get("state") == "completed_with_errors" and counts.get("failed") == 1 and
          counts.get("verified") == 5,
          "run 7 ends with the endless folder failed alone: %s %s %s" %
          (view.get("state"), counts, reasons))
    check(len(reasons) == 1 and reasons[0].startswith('"Run endless" could not be read') and
          "3 of its 6 messages were not listed and are not copied" in reasons[0],
          "run 7: the failure names the folder and what of it was not copied: %s" % reasons)
    wanted = sorted(hashlib.sha256(graph.value(m["id"])).hexdigest()
                    for m in endless["messages"][:3] + calm["messages"])
    got = sorted(e["sha256"] for e in jmap._run("emails"))
    check(got == wanted, "run 7: the listed messages and the other folder arrived, each once: "
          "%d for %d" % (len(got), len(wanted)))
    log = graph.log()
    rounds = [r for r in log if "/messages/delta" in r["target"].lower()]
    # One page of the round, then the few pages in a row that bring nothing new.
    check(1 < len(rounds) <= 8, "run 7: the endless round ended after %d pages" % len(rounds))
    check(len(log) < 100, "run 7: %d requests in all" % len(log))


def empty_delta_run(driver, pair, graph, jmap):
    """Run 9: "Run empty" holds six messages in pages of three; its delta round answers three
    empty pages first; "e4" is deleted when the copy first reads it."""
    check(jmap.wipe(), "the destination is empty")
    box = small_mailbox("empty", [("e%d" % n, {}) for n in range(1, 7)])
    folder = box["folders"][0]["id"]
    gone = "AAMkAGI2-empty-e4_="
    graph.scenario({"mailbox": box, "page_size": 3, "empty_delta_pages": {folder: 3},
                    "moves": [{"folder": "copy", "message": gone, "to": None, "when": "read"}]})
    run, _ = start_run(driver, pair)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    report = report_of(driver, run)
    counts = report.get("run", {}).get("counts", {})
    failures = {f.get("source_id"): f.get("reason", "") for f in report.get("failures") or []}
    check(view.get("state") == "completed_with_errors" and counts.get("failed") == 1 and
          counts.get("verified") == 5,
          "run 9 ends with the deleted message failed alone: %s %s %s" %
          (view.get("state"), counts, failures))
    check(list(failures) == [gone] and failures[gone].startswith("not found") and
          '("empty e4", from Ann <ann@contoso.example>, received 2026-12-01T10:00:00Z)' in
          failures[gone], "run 9: the failure names the message: %s" % failures)
    wanted = sorted(hashlib.sha256(graph.value(m["id"])).hexdigest()
                    for m in box["messages"] if m["id"] != gone)
    got = sorted(e["sha256"] for e in jmap._run("emails"))
    check(got == wanted, "run 9: the other messages arrived, each once: %d for %d" %
          (len(got), len(wanted)))
    empty = [r for r in graph.log() if "skiptoken=" in urllib.parse.unquote(r["target"]) and
             "." in urllib.parse.unquote(r["target"]).rsplit("-", 1)[-1]]
    check(len(empty) >= 3, "run 9: the empty delta pages were followed: %d" % len(empty))


def small_pages_run(driver, pair, graph, jmap):
    """Run 11: the service sizes its pages and may answer runs of empty delta pages; a page of
    one message is progress as much as a full one."""
    for size, count, empty in ((1, 30, 10), (2, 40, 20), (3, 60, 20)):
        what = "run 11, %d messages in pages of %d, %d empty delta pages" % (count, size, empty)
        note(what)
        check(jmap.wipe(), "the destination is empty")
        box = small_mailbox("pages%d" % size, [("p%d" % n, {}) for n in range(count)])
        folder = box["folders"][0]["id"]
        graph.scenario({"mailbox": box, "page_size": size, "empty_delta_pages": {folder: empty}})
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == count,
              "%s: completed, none failed: %s %s %s" %
              (what, view.get("state"), counts, report.get("failures", [])[:3]))
        wanted = sorted(hashlib.sha256(graph.value(m["id"])).hexdigest()
                        for m in box["messages"])
        got = sorted(e["sha256"] for e in jmap._run("emails"))
        check(got == wanted, "%s: every message arrived once: %d for %d" %
              (what, len(got), len(wanted)))
        empties = [r for r in graph.log() if "skiptoken=" in urllib.parse.unquote(r["target"])
                   and "." in urllib.parse.unquote(r["target"]).rsplit("-", 1)[-1]]
        check(len(empties) >= empty, "%s: the empty delta pages were followed: %d" %
              (what, len(empties)))


def catch_up_mailbox():
    """Folders C1, C2, C3 (listed in that order). "twice" moves from C1 to C2 after C1's first
    page and to C3 when the copy first reads it; "last" moves from C1 to C3 when the rounds
    after the listing first read C1's changes. Answers the mailbox, the moves and where each
    message is at the end, by Message-ID."""
    folder = {n: "AAMkAGI2-catch-%d_=" % n for n in (1, 2, 3)}
    box = {"folders": [{"id": folder[n], "displayName": "Catch %d" % n, "parent": None}
                       for n in (1, 2, 3)], "messages": []}
    held = [("twice", 1, 3), ("last", 1, 3), ("c1", 1, 1), ("c2a", 2, 2), ("c2b", 2, 2),
            ("c3a", 3, 3), ("c3b", 3, 3)]
    at_end = {}
    for name, first, end in held:
        message, message_id = stand_in_message("catch", name, folder[first])
        box["messages"].append(message)
        at_end[message_id] = (name, "Catch %d" % end)
    moves = [{"folder": folder[1], "message": "AAMkAGI2-catch-twice_=", "to": folder[2]},
             {"folder": "copy", "message": "AAMkAGI2-catch-twice_=", "to": folder[3],
              "when": "read"},
             {"folder": folder[1], "message": "AAMkAGI2-catch-last_=", "to": folder[3],
              "when": "changes"}]
    return box, moves, at_end, list(folder.values())


def left_folder_run(driver, pair, graph, jmap):
    """Run 10: "Left A" lists four messages in pages of two; after its first page "into-b"
    moves to "Left B" and "away" to "Left out", which is not selected."""
    check(jmap.wipe(), "the destination is empty")
    folder = {n: "AAMkAGI2-left-%s_=" % n for n in ("a", "b", "out")}
    box = {"folders": [{"id": folder["a"], "displayName": "Left A", "parent": None},
                       {"id": folder["b"], "displayName": "Left B", "parent": None},
                       {"id": folder["out"], "displayName": "Left out", "parent": None}],
           "messages": []}
    at_end = {}
    for name, first, end in (("away", "a", "Left A"), ("into-b", "a", "Left B"),
                             ("a1", "a", "Left A"), ("a2", "a", "Left A"),
                             ("b1", "b", "Left B")):
        message, message_id = stand_in_message("left", name, folder[first])
        box["messages"].append(message)
        at_end[message_id] = (name, end)
    moves = [{"folder": folder["a"], "message": "AAMkAGI2-left-into-b_=", "to": folder["b"]},
             {"folder": folder["a"], "message": "AAMkAGI2-left-away_=", "to": folder["out"]}]
    graph.scenario({"mailbox": box, "moves": moves, "page_size": 2})
    run, names = start_run(driver, pair, only={"Left A", "Left B"})
    check(sorted(names) == ["Left A", "Left B", "Left out"], "run 10: the catalog: %s" % names)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    report = report_of(driver, run)
    counts = report.get("run", {}).get("counts", {})
    now = graph.folders()
    check(all(now[m["message"]] == m["to"] for m in moves), "run 10: the moves took place: %s"
          % now)
    check(view.get("state") == "completed" and counts.get("failed") == 0 and
          counts.get("verified") == len(at_end),
          "run 10 completed, every message once, none failed: %s %s" %
          (counts, report.get("failures", [])))
    by_id = {}
    for email in jmap._run("emails"):
        for message_id in email["messageId"]:
            by_id.setdefault(message_id, []).append(email["mailboxes"])
    for message_id, (name, where) in sorted(at_end.items()):
        got = by_id.get(message_id, [])
        check(got == [[where]], "run 10: %s once, in %s: %s" % (name, where, got))
    notes = [n for n in report.get("notes", []) if "outside the selected folders" in n]
    check(len(notes) == 1 and '"Left A"' in notes[0] and '"Left out"' in notes[0] and
          '"left away"' in notes[0] and 'copied into "Left A"' in notes[0],
          "run 10: one note names the message, the folder that listed it and where it went: %s"
          % report.get("notes", []))
    check(all(r["method"] == "GET" for r in graph.log()), "run 10: GET requests only")


def start_run(driver, pair, only=None):
    """Starts a run of the catalog's collections (those named in `only`, when given); answers
    its id and the names of every collection offered."""
    catalog = driver.call("migration_catalog", pair, timeout=120)
    if not check("ok" in catalog, "catalog: %s" % catalog):
        return None, []
    collections = catalog["ok"]["collections"]
    started = driver.call("migration_start", dict(pair, selections=[
        {"key": c["key"], "target": None} for c in collections
        if only is None or c.get("name") in only]), timeout=120)
    check("ok" in started, "started: %s" % started)
    return started.get("ok", {}).get("id"), [c.get("name") for c in collections]


def report_of(driver, run):
    return driver.call("migration_report", {"id": run}).get("ok", {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--graph", required=True)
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
    graph_proc, graph_origin = start_fixture(os.path.join(args.graph, "graph_fixture.py"), work,
                                             "graph", cert, key)
    graph = Graph(graph_origin, context)
    jmap = Jmap(cyrus, cyrus["GRACE_USER"], cyrus["GRACE_PASS"])
    driver = None
    try:
        scope = "%s/Mail.Read %s/User.Read offline_access" % (graph_origin, graph_origin)
        # No access_token: the identity fixture makes a fresh one for every answer.
        control(context, identity_origin + "/_scenario", json.dumps({"token": {
            "token_type": "Bearer", "expires_in": 3599, "scope": scope,
            "refresh_token": "rt-" + uuid.uuid4().hex}}))
        seed_path = os.path.join(args.graph, "mailbox", "seed.json")
        with open(seed_path) as f:
            seed = json.load(f)
        seeded = {"seed": seed_path, "page_size": 3}
        graph.scenario(seeded)
        expected = expected_of(graph, seed)
        graph.scenario(seeded)

        env = microsoft_env(args.fixtures, work, ca, identity_origin, graph_origin)
        env["SSL_CERT_FILE"] = trust
        profile = os.path.join(work, "profile")
        driver = Driver(args.driver, profile, env)
        target = driver.call("account_add", {
            "settings": {"kind": "Tarvexo", "email": "grace@example.test",
                         "display_name": "Grace", "colour": "#3366cc", "sync_window": "All",
                         "endpoints": {"jmap_session_url": cyrus["JMAP_SESSION_URL"]}},
            "destination": True, "attemptId": "attempt-" + uuid.uuid4().hex,
            "credentials": {"Password": {"username": cyrus["GRACE_USER"],
                                         "password": cyrus["GRACE_PASS"]}}}, timeout=120)
        source = driver.call("account_microsoft", {"id": None, "email": "ann@contoso.example"},
                             timeout=120)
        if not (check("ok" in target, "destination added: %s" % target) and
                check(source.get("ok", {}).get("kind") == "MicrosoftGraph",
                      "Microsoft account signed in: %s" % source)):
            return
        pair = {"source": source["ok"]["id"], "target": target["ok"]["id"]}

        # 1. The seed, killed and resumed.
        note("run 1: the seed mailbox, with kills")
        check(jmap.wipe(), "the destination is empty")
        graph.scenario(seeded)
        run, names = start_run(driver, pair)
        check(sorted(names) == sorted({e["path"] for e in expected}),
              "the catalog offers every mail folder: %s" % names)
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
        check(view.get("state") == "completed", "run 1 completed: %s" % view)
        counts = report_of(driver, run).get("run", {}).get("counts", {})
        check(counts.get("verified") == len(expected) and counts.get("failed") == 0,
              "run 1 counts: %s" % counts)
        check_destination(jmap, expected, "run 1")
        log = graph.log()
        check(log and all(r["method"] == "GET" for r in log),
              "the service saw GET requests only: %s" %
              sorted({r["method"] for r in log}))
        check(any("/messages/delta" in r["target"] for r in log),
              "the Inbox of several pages had its delta round")

        # 1b. The same mailbox again on the same profile: its copies are found.
        note("run 1b: the seed mailbox again on the same profile")
        graph.scenario(seeded)
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == len(expected) and
              counts.get("already_present") == len(expected),
              "run 1b: every message already present, none failed: %s %s" %
              (counts, report.get("failures", [])[:3]))
        check_destination(jmap, expected, "run 1b")
        bodies = [r for r in graph.log() if r["target"].split("?")[0].endswith("/$value")]
        check(not bodies, "run 1b read no message body: %d reads" % len(bodies))
        check(all(r["method"] == "GET" for r in graph.log()), "run 1b: GET requests only")

        # 2. Throttled during the inventory.
        note("run 2: 429 during the inventory")
        check(jmap.wipe(), "the destination is empty")
        box = small_mailbox("throttled", [("a", {}), ("b", {"isRead": False})])
        graph.scenario({"mailbox": box, "script": [
            {"path": "/v1.0/me/mailFolders/", "match": "/messages", "status": 429,
             "headers": [["Retry-After", "3"]],
             "json": {"error": {"code": "ApplicationThrottled", "message": "Too many."}}}]})
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") == "waiting", 120)
        check(view.get("state") == "waiting", "run 2 waits: %s" % view)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        counts = report_of(driver, run).get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == 2, "run 2 completed after waiting: %s %s" %
              (view.get("state"), counts))
        check(len(jmap._run("emails")) == 2, "run 2: both messages arrived")

        # 3. A rejected token on a message read.
        note("run 3: 401 on a message read")
        check(jmap.wipe(), "the destination is empty")
        box = small_mailbox("token", [("a", {}), ("b", {}), ("c", {"flagStatus": "flagged"})])
        graph.scenario({"mailbox": box, "script": [
            {"path": "/v1.0/me/messages/", "skip": 2, "status": 401,
             "headers": [["WWW-Authenticate", 'Bearer realm="", error="invalid_token"']],
             "json": {"error": {"code": "InvalidAuthenticationToken",
                                "message": "Lifetime validation failed."}}}]})
        before = len(json.loads(control(context, identity_origin + "/_log")))
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        counts = report_of(driver, run).get("run", {}).get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0,
              "run 3 completed: %s %s" % (view.get("state"), counts))
        reads = [r for r in graph.log() if r["target"].startswith("/v1.0/me/messages/")]
        # Reads overlap, so the repeat of the third read (the rejected one) may come later,
        # and the same read can come again from a later step.
        again = [r for r in reads[3:] if len(reads) > 3 and r["target"] == reads[2]["target"]]
        check(len(again) >= 1 and again[0]["headers"].get("Authorization") !=
              reads[2]["headers"].get("Authorization"),
              "the rejected read is repeated once with a new token")
        refreshes = [r for r in json.loads(control(context, identity_origin + "/_log"))[before:]
                     if "refresh_token" in r.get("body", "")]
        check(1 <= len(refreshes) <= 2, "the 401 cost one refresh: %d token refreshes in the run"
              % len(refreshes))
        check(len(jmap._run("emails")) == 3, "run 3: all three messages arrived")

        # 4. A message that changes while it is read.
        note("run 4: a message that changes between its state reads")
        check(jmap.wipe(), "the destination is empty")
        box = small_mailbox("changing", [("a", {}), ("b", {"unstable": 2})])
        graph.scenario({"mailbox": box})
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        failures = report.get("failures", [])
        # The changing message is read again by itself until its state holds still.
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == 2,
              "run 4 reads the changing message again and completes: %s %s"
              % (view.get("state"), counts))
        check(failures == [], "run 4 fails nothing: %s" % failures)
        check(len(jmap._run("emails")) == 2, "run 4: both messages, each once")
        check(all(r["method"] == "GET" for r in graph.log()), "GET requests only")

        # 5. Moves between two selected folders during the listing, and a search folder.
        note("run 5: moves during the listing and a search folder")
        check(jmap.wipe(), "the destination is empty")
        box, moves, at_end = moves_mailbox()
        graph.scenario({"mailbox": box, "moves": moves, "page_size": 1})
        run, names = start_run(driver, pair)
        check("Unread in A and B" in names, "the search folder is offered: %s" % names)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        now = graph.folders()
        check(all(now[m["message"]] == m["to"] for m in moves),
              "run 5: the moves took place: %s" % now)
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == len(at_end),
              "run 5 completed, every message once, none failed: %s %s" %
              (counts, report.get("failures", [])))
        emails = jmap._run("emails")
        by_id = {}
        for email in emails:
            for message_id in email["messageId"]:
                by_id.setdefault(message_id, []).append(email["mailboxes"])
        for message_id, (suffix, folder) in sorted(at_end.items()):
            got = by_id.get(message_id, [])
            check(got == [[folder]], "run 5: %s once, in %s: %s" % (suffix, folder, got))
        check(len(emails) == len(at_end), "run 5: %d messages for %d" %
              (len(emails), len(at_end)))
        check(all(r["method"] == "GET" for r in graph.log()), "run 5: GET requests only")

        # 6. One message refused with 401 whatever the token, while the account answers.
        note("run 6: one message answers 401 for ever")
        check(jmap.wipe(), "the destination is empty")
        box = small_mailbox("refused", [("a", {}), ("b", {}), ("c", {}), ("d", {})])
        refused = "AAMkAGI2-refused-b_="
        graph.scenario({"mailbox": box, "script": [
            {"path": "/v1.0/me/messages/", "match": "refused-b", "forever": True, "status": 401,
             "headers": [["WWW-Authenticate", 'Bearer realm="", error="invalid_token"']],
             "json": {"error": {"code": "InvalidAuthenticationToken",
                                "message": "Access token validation failure."}}}]})
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        failures = {f["source_id"]: f["reason"] for f in report.get("failures") or []}
        check(view.get("state") == "completed_with_errors" and counts.get("failed") == 1 and
              counts.get("verified") == 3,
              "run 6 completes with the refused message failed alone: %s %s" %
              (view.get("state"), counts))
        check(list(failures) == [refused] and
              "(HTTP 401, InvalidAuthenticationToken)" in failures[refused],
              "run 6: the refused message fails with the service's reason: %s" % failures)
        wanted = sorted(hashlib.sha256(graph.value("AAMkAGI2-refused-%s_=" % s)).hexdigest()
                        for s in ("a", "c", "d"))
        got = sorted(e["sha256"] for e in jmap._run("emails"))
        check(got == wanted, "run 6: the other messages arrived, each once: %d for %d" %
              (len(got), len(wanted)))
        log = graph.log()
        check(any(r["target"].startswith("/v1.0/me?") for r in log),
              "run 6: the account's own endpoint was asked after the refusal")

        # 7. A delta round that repeats the same messages for ever.
        note("run 7: an endless delta round")
        endless_delta_run(driver, pair, graph, jmap)

        # 8. Moves while the run reads what changed after the listing, and during the copy.
        note("run 8: moves after the listing and during the copy")
        check(jmap.wipe(), "the destination is empty")
        box, moves, at_end, folders = catch_up_mailbox()
        graph.scenario({"mailbox": box, "moves": moves, "page_size": 1})
        run, _ = start_run(driver, pair)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        report = report_of(driver, run)
        counts = report.get("run", {}).get("counts", {})
        now = graph.folders()
        check(now["AAMkAGI2-catch-twice_="] == folders[2] and
              now["AAMkAGI2-catch-last_="] == folders[2],
              "run 8: both moves took place: %s" % now)
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == len(at_end),
              "run 8 completed, every message once, none failed: %s %s" %
              (counts, report.get("failures", [])))
        emails = jmap._run("emails")
        by_id = {}
        for email in emails:
            for message_id in email["messageId"]:
                by_id.setdefault(message_id, []).append(email["mailboxes"])
        for message_id, (name, folder) in sorted(at_end.items()):
            got = by_id.get(message_id, [])
            check(got == [[folder]], "run 8: %s once, in %s: %s" % (name, folder, got))
        targets = [urllib.parse.unquote(r["target"]) for r in graph.log()]
        for folder in folders:
            listing = "/v1.0/me/mailFolders/%s/messages?" % folder
            first_pages = [t for t in targets if t.startswith(listing) and "skip=" not in t]
            changes = [t for t in targets if "deltatoken=" in t and folder in t]
            check(len(first_pages) == 1 and changes,
                  "run 8: %s listed from its first page once, then its changes read: %d, %d" %
                  (folder, len(first_pages), len(changes)))
        check(all(r["method"] == "GET" for r in graph.log()), "run 8: GET requests only")

        # 9. Empty delta pages before the rest, and a message deleted before it is read.
        note("run 9: empty delta pages and a deleted message")
        empty_delta_run(driver, pair, graph, jmap)

        # 10. Messages that left the folder listing them, into the selection and out of it.
        note("run 10: messages that left their folder during its listing")
        left_folder_run(driver, pair, graph, jmap)

        # 11. Small pages and runs of empty delta pages.
        note("run 11: pages of one to three messages, runs of empty delta pages")
        small_pages_run(driver, pair, graph, jmap)
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.proc.kill()
            driver.proc.wait()
        for proc in (identity, graph_proc):
            proc.terminate()
            proc.wait()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
