"""By hand, not in CI: Exchange messages moved between two selected folders during the listing.

  bash scripts/with-keyring.sh python3 -I -B apps/migration/bench/moves_bench.py \
      --driver build/test/apps/migration/tarvexo-migration-driver [--messages 2000] [--moves 100]

The scripted EWS endpoint holds MESSAGES messages in Bulk and none in Moved (listed before
Bulk). After Bulk's first page, MOVES of them, spread over the folder (some already listed, most
not), move to Moved with new ItemIds, as Exchange does. Destination: the scripted JMAP server.
For each page size (10 and 1,000 items a SyncFolderItems answer) it prints how many messages
arrived, how many twice, which are missing, and the failed items of the report.
"""

import argparse
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "apps", "migration", "tests", "peer"))
sys.path.insert(0, os.path.join(ROOT, "components", "quillmere-ews", "tests", "peer"))
from driver_exchange_mail_test import Fixture  # noqa: E402
from driver_jmap_test import Fixture as JmapFixture  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until  # noqa: E402

EWS = os.path.join(ROOT, "components", "quillmere-ews", "tests", "fixture")
JMAP = os.path.join(ROOT, "components", "quillmere-jmap", "tests", "fixture", "jmap_fixture.py")


def seed(work, messages):
    with open(os.path.join(EWS, "mailbox", "migration.json"), encoding="utf-8") as f:
        base = json.load(f)
    folders = [f for f in base["folders"] if f["id"] != "folder-bulk"]
    folders += [{"id": "folder-a-moved", "name": "Moved", "class": "IPF.Note",
                 "parent": "folder-msgfolderroot"},
                {"id": "folder-bulk", "name": "Bulk", "class": "IPF.Note",
                 "parent": "folder-msgfolderroot"}]
    box = {"mailbox": base["mailbox"], "folders": folders, "items": [],
           "generated": [{"folder": "folder-bulk", "count": messages, "prefix": "bulk",
                          "bytes": 700}]}
    for key in base:
        box.setdefault(key, base[key])
    box["items"] = []
    path = os.path.join(work, "moves.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(box, f)
    return path


def one_run(args, work, page):
    mailboxes = os.path.join(work, "mailboxes-%d" % page)
    shutil.copytree(os.path.join(EWS, "mailbox"), mailboxes)
    shutil.copy(seed(work, args.messages), os.path.join(mailboxes, "moves.json"))
    os.makedirs(os.path.join(work, "ews-%d" % page))
    fixture = Fixture(EWS, os.path.join(work, "ews-%d" % page), mailboxes)
    destination = JmapFixture(JMAP, work, "jmap-%d" % page, *ca_of(fixture))
    try:
        fixture.control("reset", {"auth": "basic", "seed": "moves.json",
                                  "pages": {"sync": page}})
        step = max(1, args.messages // args.moves)
        moved = ["AAMkAGI1-bulk-%d" % n for n in range(0, args.messages, step)][:args.moves]
        fixture.control("when", {"operation": "SyncFolderItems", "contains": "folder-bulk",
                                 "skip": 1, "action": {"mutate": [
                                     {"op": "move", "id": m, "folder": "folder-a-moved",
                                      "new_id": m + "-moved"} for m in moved]}})
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(work, "trust-%d.pem" % page))
        with open(env["SSL_CERT_FILE"], "w") as out:
            out.write(open(fixture.ca).read())
        driver = Driver(args.driver, os.path.join(work, "profile-%d" % page), env)
        target = add_account(driver, settings("Tarvexo", "kim@example.test", {
            "jmap_session_url": destination.url("dest", "session")}), "kim", "kim", True)
        source = add_account(driver, settings("ExchangeEws", "ann@example.test",
                                              {"ews_url": fixture.url}), "ann", "ann-secret",
                             False)
        catalog = driver.call("migration_catalog", {"source": source["id"],
                                                    "target": target["id"]})
        keys = [c["key"] for c in catalog["ok"]["collections"] if c["name"] in ("Bulk", "Moved")]
        started = time.monotonic()
        run = driver.call("migration_start", {"source": source["id"], "target": target["id"],
                                              "selections": [{"key": k, "target": None}
                                                             for k in keys]})["ok"]["id"]
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 3600)
        seconds = time.monotonic() - started
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        driver.close()
        held = destination.digests("dest")
        wanted = {}
        for n in range(args.messages):
            wanted[hashlib.sha256(generated(n)).hexdigest()] = n
        arrived = [wanted.get(d) for d in held]
        missing = sorted(set(range(args.messages)) - set(a for a in arrived if a is not None))
        twice = len(arrived) - len(set(arrived))
        failures = report.get("failures", [])
        print("page %4d: %s in %.0f s; %d of %d arrived, %d twice, missing %s; %d failed: %s"
              % (page, view.get("state"), seconds, len(set(arrived) - {None}), args.messages,
                 twice, missing[:10], len(failures),
                 sorted({f.get("reason") for f in failures})), flush=True)
    finally:
        fixture.close()
        destination.stop()


def generated(n):
    """The bytes the fixture generates for bulk message n (prefix "bulk", 700 bytes)."""
    minute = n
    head = ("From: Bob <bob@example.test>\r\nTo: ann@example.test\r\n"
            "Subject: bulk message %d\r\nMessage-ID: <bulk-%d@example.test>\r\n"
            "Date: %s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "\r\n" % (n, n, time.strftime("%a, %d %b %Y %H:%M:%S +0000",
                                          time.gmtime(1735689600 + minute * 60)))).encode()
    line = ("Line of bulk message %d.\r\n" % n).encode()
    return head + line * max(1, (700 - len(head)) // len(line))


def ca_of(fixture):
    directory = os.path.dirname(fixture.ca)
    return (os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"),
            fixture.ca)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--moves", type=int, default=100)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="moves-bench-")
    for page in (10, 1000):
        one_run(args, work, page)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
