"""Contacts, tasks and calendars of an Exchange mailbox (the scripted EWS endpoint, seed
mailbox/pim.json) migrated through the command driver, each run killed once with SIGKILL at a
random moment and resumed.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_exchange_pim_test.py --driver PATH --peers DIR --fixture DIR
      --calendars PATH --dav-check PATH --work DIR

1. The address book and the task list into a Tarvexo account on Cyrus (user grace): the first
   answer after the start is ErrorServerBusy with a back-off, so the run shows `waiting` before
   it completes. tests/peers/dav_check.py then reads Cyrus' CardDAV and CalDAV homes on its own:
   each contact and task is there once with the seed's fields (read again as vCard 4.0, the
   contact with every field keeps the people it names, its office, profession, initials and an
   address's display name, and no card holds an empty property); the distribution list is a failed
   item whose reason says what it is; a contact whose photo Exchange refuses arrives without it,
   and the report's notes name it. Cyrus offers no destination calendar.
2. Both calendars into a Tarvexo account on the scripted JMAP calendars server: the series (with
   its excluded date and moved instance), the all-day and the Windows-zone events are verified
   and are there once with the source's UID, start, zone, RRULE, EXDATE and overrides; the event
   whose MIME is not UTF-8 and the series whose text lacks an exception Exchange lists fail on
   their own.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
APP_PEER = os.path.join(HERE, "..", "..", "..", "..", "apps", "migration", "tests", "peer")
sys.path.insert(0, APP_PEER)
from driver_accounts_test import RESULTS, run_main, check, make_ca, read_env  # noqa: E402
from driver_pop3_test import Driver, add_account, settings, wait_until, note  # noqa: E402
from driver_caldav_test import Fixture as CalendarsFixture  # noqa: E402

FINAL = ("completed", "completed_with_errors", "cancelled", "failed")
# What the destination holds of each seeded contact and task (dav_check.py's fields).
CONTACTS = {
    "carol-1@example.test": {
        "fn": "Carol Jones", "n": "Jones;Carol;;;", "org": "Jones & Partners;Purchasing",
        "title": "Buyer",
        # Exchange's midnight in Berlin, 22:00 UTC the day before, is the day itself.
        "bday": "19800517", "anniversary": "20050611", "categories": ["Fair", "Suppliers"],
        "note": "Met at the fair.",
        "email": ["carol@example.test", "carol.jones@work.example", "cj@home.example"],
        "tel": [["CELL", "+31 6 1234 5678"], ["HOME", "+31 30 123 4567"],
                ["WORK", "+1 555 0100"]],
        "adr": [["HOME", ";;2 Elm Rd;Utrecht;UT;3511 AA;Netherlands"],
                ["WORK", ";;1 Main St;Springfield;IL;62701;USA"]],
        # The bytes of the seed's photo attachment (filled in from the seed).
        "photo": ["image/jpeg", None]},
    # Beside an internal X.500 address, which is no e-mail address: the directory's address for
    # it is.
    "dave-1@example.test": {
        "fn": "Dave Smit", "email": ["dave@example.test", "dave.smit@example.test"],
        "adr": [["HOME", ";;5 Dorpsstraat;Zeist;;3701 AB;Netherlands"]]},
    # Its photo is refused (ErrorInvalidRequest): the contact arrives without it.
    "frits-1@example.test": {"fn": "Frits Foto", "email": ["frits@example.test"], "photo": None},
}
# A contact whose photo attachment the server will not give.
FRITS = {"op": "create", "item": {
    "id": "AAMkAGI1-con-frits", "folder": "folder-contacts", "kind": "Contact",
    "markers": {"Uid": "frits-1@example.test"},
    "fields": [["DisplayName", "Frits Foto"],
               ["EmailAddresses", {"Entry": [{"@Key": "EmailAddress1",
                                              "#text": "frits@example.test"}]}],
               ["Attachments", {"FileAttachment": [{
                   "AttachmentId": {"@Id": "AAMkAGI1-con-frits-photo"}, "Size": "1000",
                   "IsContactPhoto": "true"}]}]]}}
FRITS_NOTE = ('The Exchange contact "Frits Foto" arrives without its photo: the photo could not '
              'be read (')
# The contacts another client wrote, by their names: every field a card has a place for, and
# a company alone.
NAMED = {
    "Dr. Erin Q. de Vries Jr.": {
        "n": "de Vries;Erin;Quinn;Dr.;Jr.", "org": "Vries Freight", "title": "Planner",
        "email": ["erin@example.test", "erin@freight.example", "ree@home.example"],
        # Cyrus writes the two types of a fax as two TYPE parameters; dav_check.py keeps the
        # last.
        "tel": [["WORK", "+31 10 100"], ["FAX", "+31 10 101"], ["HOME", "+31 10 102"],
                ["FAX", "+31 10 103"], ["CELL", "+31 6 104"], ["PAGER", "+31 6 105"],
                ["CAR", "+31 6 106"], ["X-ASSISTANT", "+31 10 107"], ["VOICE", "+31 10 108"],
                ["FAX", "+31 10 109"], ["ISDN", "+31 10 110"]],
        "other": ["NICKNAME", "NICKNAME", "BDAY", "URL", "IMPP", "IMPP"]},
    "Acme Supplies": {"org": "Acme Supplies", "tel": [["X-COMPANY-MAIN", "+31 20 555"]]},
}
# The lines of Erin's card beyond dav_check.py's fields, as Cyrus gives the card in the version
# it was written in (4.0): the people Exchange names, office, profession, initials and the
# display name of an address.
ERIN_LINES = [
    ("NICKNAME", {}, "Ree"),
    ("NICKNAME", {"TYPE": "initials"}, "E.Q.V."),
    ("ROLE", {}, "Engineer"),
    ("X-OFFICE", {}, "Kade 7\\, room 3"),
    ("RELATED", {"TYPE": "spouse", "VALUE": "text"}, "Sam de Vries"),
    ("RELATED", {"TYPE": "child", "VALUE": "text"}, "Kim"),
    ("RELATED", {"TYPE": "child", "VALUE": "text"}, "Lou"),
    ("RELATED", {"TYPE": "manager", "VALUE": "text"}, "Max Boss"),
    ("RELATED", {"TYPE": "assistant", "VALUE": "text"}, "Al Assist"),
    ("EMAIL", {}, "erin@example.test"),
    ("EMAIL", {"X-NAME": "Erin de Vries (Vries Freight)"}, "erin@freight.example"),
    ("EMAIL", {}, "ree@home.example"),
]
TASKS = {
    "Write the report": {"status": "IN-PROCESS", "priority": "1", "percent-complete": "40",
                         "dtstart": "20250201T080000Z", "description": "Two pages."},
    "Book the hall": {"status": "COMPLETED", "completed": "20250203T100000Z"},
    "File the taxes": {"status": "NEEDS-ACTION", "priority": "9", "due": "20250331T143000Z",
                       "categories": ["Money"],
                       "alarms": ["20250330T070000Z"]},
    # Due on the 1st as a date: it stays the 1st, not the UTC day before.
    "Pay the rent": {"uid": "rent-1@example.test", "due": "20250301",
                     "status": "NEEDS-ACTION"},
    # Deferred is still to do; the recurrence is the rule.
    "Water the plants": {"status": "NEEDS-ACTION", "dtstart": "20250106T080000Z",
                         "rrule": "FREQ=WEEKLY;COUNT=10;BYDAY=MO,TH"},
    # The rule's start is a date, and so is DUE: one value type for both.
    "Plan the trip": {"dtstart": "20250106", "due": "20250107",
                      "rrule": "FREQ=WEEKLY;COUNT=4;BYDAY=MO"},
}
WINDOWS_ZONES = {"W. Europe Standard Time": "Europe/Berlin"}


class DavUser:
    def __init__(self, user, password, cafile):
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.tls = ssl.create_default_context(cafile=cafile)

    def request(self, method, url):
        req = urllib.request.Request(url, method=method)
        req.add_header("Authorization", self.auth)
        try:
            with urllib.request.urlopen(req, context=self.tls, timeout=60) as answer:
                return answer.status
        except urllib.error.HTTPError as e:
            return e.code


class Ews:
    def __init__(self, fixture, work, cert, key, cafile):
        port_file = os.path.join(work, "ews-port")
        self.log = open(os.path.join(work, "ews.log"), "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-I", "-B", os.path.join(fixture, "ews_fixture.py"), "--cert", cert,
             "--key", key, "--port-file", port_file, "--answers", os.path.join(fixture, "xml")],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the EWS fixture did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.base = "https://127.0.0.1:%d" % int(f.read())
        self.tls = ssl.create_default_context(cafile=cafile)

    def control(self, path, body):
        req = urllib.request.Request(self.base + "/_control/" + path,
                                     data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as answer:
            return answer.read().decode()

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=30)
        self.log.close()


def dav_lines(path, command, url, user, password, cafile):
    out = subprocess.run(["/usr/bin/python3", "-I", "-B", path, command, "--url", url, "--user", user,
                          "--password", password, "--cafile", cafile],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


# The UIDs of what this test puts into the shared Cyrus user's address books and task lists.
OURS = ("carol-1@example.test", "dave-1@example.test", "frits-1@example.test",
        "rent-1@example.test", "urn:quillmere:ews:")


def ours(uid):
    return bool(uid) and any(uid == m or (m.endswith(":") and uid.startswith(m)) for m in OURS)


def wipe_home(dav, home):
    """Deletes this test's earlier copies below a DAV home, and nothing else of the user's."""
    listing = '<d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>'

    def members(url):
        req = urllib.request.Request(url, data=listing.encode(), method="PROPFIND")
        req.add_header("Authorization", dav.auth)
        req.add_header("Depth", "1")
        req.add_header("Content-Type", "application/xml")
        with urllib.request.urlopen(req, context=dav.tls, timeout=60) as answer:
            tree = ET.fromstring(answer.read())
        own = urllib.parse.urlsplit(url).path.rstrip("/")
        out = []
        for response in tree.iter("{DAV:}response"):
            href = urllib.parse.urljoin(url, response.findtext("{DAV:}href").strip())
            if urllib.parse.urlsplit(href).path.rstrip("/") != own:
                out.append(href)
        return out
    for collection in members(home):
        if collection.endswith("/"):
            for href in members(collection):
                if href.endswith("/"):
                    continue
                req = urllib.request.Request(href)
                req.add_header("Authorization", dav.auth)
                with urllib.request.urlopen(req, context=dav.tls, timeout=60) as answer:
                    text = answer.read().decode("utf-8", "replace")
                uids = [line[4:].strip() for line in text.replace("\r\n ", "").splitlines()
                        if line.startswith("UID:")]
                if any(ours(uid) for uid in uids):
                    dav.request("DELETE", href)


def run_with_kill(driver_path, driver, profile, env, run, rng, watch=None):
    """Kills the driver once at a random moment, starts it again, and waits for the end."""
    seen = set()
    deadline = time.monotonic() + rng.uniform(0.3, 3.0)
    while time.monotonic() < deadline:
        state = driver.call("migration_status", {"id": run}).get("ok", {}).get("state")
        seen.add(state)
        if state in FINAL:
            break
        time.sleep(0.1)
    driver.kill()
    driver = Driver(driver_path, profile, env)
    note("killed; the run was %s" % sorted(s for s in seen if s))
    start = time.monotonic()
    while time.monotonic() - start < 150:
        view = driver.call("migration_status", {"id": run}).get("ok", {})
        seen.add(view.get("state"))
        if view.get("state") in FINAL:
            break
        time.sleep(0.2)
    view = wait_until(driver, run, lambda v: v.get("state") in FINAL, 5)
    return driver, view, seen


def pick(catalog, kind, name):
    keys = [c["key"] for c in catalog["collections"] if c["kind"] == kind and c["name"] == name]
    return keys[0] if len(keys) == 1 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--calendars", required=True)
    parser.add_argument("--dav-check", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.dav_check)))
    import dav_check as checker  # noqa: E402

    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    cafile, cert, key = make_ca(work)
    bundle = os.path.join(work, "trust.pem")
    with open(bundle, "w") as out:
        for path in (cafile, cyrus["CA_FILE"]):
            with open(path) as f:
                out.write(f.read() + "\n")
    ews = Ews(args.fixture, work, cert, key, cafile)
    calendars = CalendarsFixture(args.calendars, work, cert, key, cafile)
    rng = random.Random(os.environ.get("QUILLMERE_KILL_SEED") or None)
    driver = None
    try:
        ews.control("reset", {"auth": "both", "seed": "pim.json"})
        ews.control("mutate", [FRITS])
        # Every read of that photo is refused, however often the run lists the address book.
        ews.control("when", {"operation": "GetAttachment", "contains": "con-frits-photo",
                             "action": {"file": "get-attachment-invalid-request.xml",
                                        "times": 100}})
        with open(os.path.join(args.fixture, "mailbox", "pim.json"), encoding="utf-8") as f:
            photos = [a for i in json.load(f)["items"] for a in i.get("attachments", [])
                      if a.get("contact_photo")]
        CONTACTS["carol-1@example.test"]["photo"][1] = hashlib.sha256(
            base64.b64decode(photos[0]["content"])).hexdigest()
        user, password = cyrus["GRACE_USER"], cyrus["GRACE_PASS"]
        dav = DavUser(user, password, cyrus["CA_FILE"])
        card_home = cyrus["CARDDAV_HOME_URL"] + user + "/"
        task_home = cyrus["CALDAV_HOME_URL"] + user + "/"
        wipe_home(dav, card_home)
        wipe_home(dav, task_home)

        env = dict(os.environ, SSL_CERT_FILE=bundle)
        profile = os.path.join(work, "profile")
        driver = Driver(args.driver, profile, env)
        exchange = add_account(driver, settings("ExchangeEws", "ann@example.test", {
            "ews_url": ews.base + "/EWS/Exchange.asmx"}), "ann", "ann-secret", False)
        target = add_account(driver, settings("Tarvexo", user + "@example.test", {
            "jmap_session_url": cyrus["JMAP_SESSION_URL"]}), user, password, True)
        if not (exchange and target):
            return

        # 1. Contacts and tasks into Cyrus.
        pair = {"source": exchange["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair)
        if not check("ok" in catalog, "catalog into Cyrus: %s" % catalog):
            return
        catalog = catalog["ok"]
        note("collections: %s" % [(c["kind"], c["name"]) for c in catalog["collections"]])
        check(not [d for d in catalog["destinations"] if d["kind"] == "calendar"],
              "Cyrus offers no destination calendar: %s" % catalog["destinations"])
        book = [d for d in catalog["destinations"] if d["kind"] == "contacts"]
        todo = [d for d in catalog["destinations"] if d["kind"] == "tasks"]
        contacts_key = pick(catalog, "contacts", "Contacts")
        tasks_key = pick(catalog, "tasks", "Tasks")
        if not check(book and todo and contacts_key and tasks_key,
                     "the address book, the task list and their destinations: %s" % catalog):
            return
        # The first answer of the run is a busy server with a back-off of 5 s.
        ews.control("script", [{"status": 500, "file": "fault-server-busy.xml"}])
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": contacts_key, "target": book[0]["remote"]},
            {"key": tasks_key, "target": todo[0]["remote"]}]))
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        waited = wait_until(driver, run, lambda v: v.get("state") == "waiting", 30)
        check(waited.get("state") == "waiting", "the busy server shows the run waiting: %s" %
              waited.get("state"))
        driver, view, seen = run_with_kill(args.driver, driver, profile, env, run, rng)
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        counts = view.get("counts", {})
        check(view.get("state") == "completed_with_errors", "the run ended: %s" % view)
        # The distribution list, the task whose date does not read and the one that repeats
        # counted from its completion are items of their own that fail with the source's reason; the rest of their collections moves and verifies,
        # though Cyrus answers the cards as vCard 3.0 and drops empty task properties.
        failures = {f["source_id"]: f["reason"] for f in report.get("failures") or []}
        note("failures: %s" % failures)
        want_failed = {"AAMkAGI1-con-list": "distribution list is not a contact: Team",
                       "AAMkAGI1-task-broken": "Invalid Exchange task date",
                       "AAMkAGI1-task-lawn": "counted from their completion (regenerating)"}
        check(sorted(failures) == sorted(want_failed) and
              all(want_failed[k] in failures[k] for k in failures),
              "the failures are the three unreadable items: %s" % failures)
        check(counts.get("total") == 15 and
              counts.get("verified") == 12,
              "fifteen items, all but the unreadable three verified: %s" % counts)
        notes = report.get("notes") or []
        check(len([n for n in notes if n.startswith(FRITS_NOTE) and "ErrorInvalidRequest" in n])
              == 1, "the report names the contact whose photo was left out: %s" % notes)
        check("waiting" in seen or waited.get("state") == "waiting", "the run waited")

        cards = [c for c in dav_lines(args.dav_check, "cards", card_home, user, password,
                                      cyrus["CA_FILE"]) if ours(c["uid"])]
        by_uid = {}
        for card in cards:
            by_uid.setdefault(card["uid"], []).append(card)
        check(len(cards) == 6, "six cards in Cyrus: %s" % [c["uid"] for c in cards])
        for uid, want in CONTACTS.items():
            found = by_uid.get(uid, [])
            if not check(len(found) == 1, "%s once (%d)" % (uid, len(found))):
                continue
            got = {k: found[0].get(k) for k in want}
            check(got == want, "%s kept its fields: %s for %s" % (uid, got, want))
        unnamed = [c for c in cards if c["uid"].startswith("urn:quillmere:ews:") and
                   c["fn"] == "Unnamed contact"]
        check(len(unnamed) == 1 and unnamed[0]["tel"] == [["CELL", "+31 6 0000 0001"]],
              "the contact without a name: %s" % unnamed)
        for fn, want in NAMED.items():
            found = [c for c in cards if c["uid"].startswith("urn:quillmere:ews:") and
                     c["fn"] == fn]
            if not check(len(found) == 1, "%s once (%d)" % (fn, len(found))):
                continue
            got = {k: found[0].get(k) for k in want}
            if "other" in want:
                got["other"] = sorted(n for n in got["other"] if n in want["other"])
                want = dict(want, other=sorted(want["other"]))
            check(got == want, "%s kept its fields: %s for %s" % (fn, got, want))
        reader = checker.Dav(user, password, cyrus["CA_FILE"])
        for card in cards:
            lines = [checker.content_line(line) for line in checker.unfold(
                reader.text(card["href"], {"Accept": "text/vcard; version=4.0"}))]
            empty = [name for name, _, value in lines if value == ""]
            check(not empty, "%s has no empty property: %s" % (card["fn"], empty))
            if card["fn"] == "Dr. Erin Q. de Vries Jr.":
                names = {name for name, _, _ in ERIN_LINES}
                got = [line for line in lines if line[0] in names]
                check(sorted(map(repr, got)) == sorted(map(repr, ERIN_LINES)),
                      "Erin's card holds every field: %s" % got)
        todos = [t for t in dav_lines(args.dav_check, "todos", task_home, user, password,
                                      cyrus["CA_FILE"]) if ours(t.get("uid"))]
        by_summary = {}
        for item in todos:
            by_summary.setdefault(item.get("summary"), []).append(item)
        check(len(todos) == 6, "six tasks in Cyrus: %s" % todos)
        for summary, want in TASKS.items():
            found = by_summary.get(summary, [])
            if not check(len(found) == 1, "%s once (%d)" % (summary, len(found))):
                continue
            got = {k: found[0].get(k) for k in want}
            check(got == want, "%s kept its fields: %s for %s" % (summary, got, want))

        # 2. Both calendars into the scripted JMAP calendars server.
        calendars.control("reset", options={})
        target_calendar = calendars.control("seed_calendar", calendar={
            "name": "Agenda", "myRights": {"mayReadItems": True, "mayWriteAll": True}})["id"]
        jmap = add_account(driver, settings("Tarvexo", "fixture@example.test", {
            "jmap_session_url": calendars.base + "/jmap/session"}), "fixture", "secret", True)
        if not jmap:
            return
        pair = {"source": exchange["id"], "target": jmap["id"]}
        catalog = driver.call("migration_catalog", pair)
        if not check("ok" in catalog, "catalog into the calendars server: %s" % catalog):
            return
        catalog = catalog["ok"]
        keys = [pick(catalog, "calendar", n) for n in ("Calendar", "Oude agenda")]
        destination = [d for d in catalog["destinations"] if d["kind"] == "calendar" and
                       d["remote"]["remote_id"] == target_calendar]
        if not check(all(keys) and len(destination) == 1, "both calendars: %s" % catalog):
            return
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": k, "target": destination[0]["remote"]} for k in keys]))
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        driver, view, _ = run_with_kill(args.driver, driver, profile, env, run, rng)
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        counts = view.get("counts", {})
        check(view.get("state") == "completed_with_errors" and counts.get("verified") == 4 and
              counts.get("failed") == 2, "four events verified, two failed: %s" % view)
        failures = {f["source_id"]: f["reason"] for f in report.get("failures") or []}
        check(sorted(failures) == ["AAMkAGI1-cal-cafe", "AAMkAGI1-cal-sprint"] and
              "not UTF-8" in failures["AAMkAGI1-cal-cafe"] and
              "lacks the exception of 2024-01-09T10:00:00Z" in failures["AAMkAGI1-cal-sprint"],
              "the text that is not UTF-8 and the series without its exception fail with their "
              "reasons: %s" % failures)
        stored = calendars.control("events")["events"]
        uids = {}
        for event in stored.values():
            uids.setdefault(event.get("uid"), []).append(event)
        check(len(stored) == 4, "four events in the destination: %s" % sorted(uids))
        mailbox = os.path.join(args.fixture, "mailbox")
        # The series entered on a Tuesday starts on its first occurrence, the Wednesday.
        moved = {"offday-series.ics": [("20240102T09", "20240103T09")]}
        for name in ("series.ics", "allday.ics", "windows-zone.ics", "offday-series.ics"):
            with open(os.path.join(mailbox, name), encoding="utf-8") as f:
                text = f.read()
                for old_day, new_day in moved.get(name, []):
                    text = text.replace(old_day, new_day)
                for uid, want in checker.ical_summaries(text).items():
                    found = uids.get(uid, [])
                    if not check(len(found) == 1, "%s once (%d)" % (uid, len(found))):
                        continue
                    want["zone"] = WINDOWS_ZONES.get(want["zone"], want["zone"])
                    got = checker.jscalendar_summary(found[0])
                    check(got == want, "%s kept its series: %s for %s" % (uid, got, want))
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
        ews.stop()
        calendars.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
