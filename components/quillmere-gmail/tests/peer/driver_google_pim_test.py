"""Contacts and task lists of a Google account (the scripted Google service) migrated through
the command driver into a Tarvexo account on Cyrus (user quinn).

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_google_pim_test.py --driver PATH --peers DIR --fixture DIR --identity PATH
      --standin PATH --dav-check PATH --work DIR

The account is signed in at the identity fixture through the browser stand-in; the driver's
Gmail, People and Tasks origins point at google_fixture.py. The catalog offers "Google
Contacts" and both task lists. The first run meets the People/Tasks request limit (429 with a
Retry-After), so it shows `waiting`; it is killed with SIGKILL at a random moment and resumed.
Every contact and task ends verified, although Cyrus answers the cards as vCard 3.0 and drops
empty task properties. tests/peers/dav_check.py then reads Cyrus' CardDAV and CalDAV homes on
its own: each contact and task is there once with the source's fields, a contact with every
field People holds keeps its nickname, birthdays (with and without the year), days, photo, web
page and relations, no property is empty, and subtasks two deep name their parents' UIDs; the
report names the field a card could not hold. A second run creates nothing.
"""

import argparse
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "apps", "migration", "tests", "peer"))
sys.path.insert(0, os.path.join(ROOT, "components", "quillmere-ews", "tests", "peer"))
from driver_accounts_test import RESULTS, run_main, check, make_ca, read_env  # noqa: E402
from driver_pop3_test import Driver, add_account, settings, note  # noqa: E402
from driver_google_test import (CLIENT_ID, CLIENT_SECRET, EMAIL, READ_ONLY, REFRESH_MARKER,  # noqa: E402
                                SUBJECT, IdentityFixture, opener)
from driver_exchange_pim_test import dav_lines, pick, run_with_kill  # noqa: E402

FINAL = ("completed", "completed_with_errors", "cancelled", "failed")
LONG_NAME = "Zoë Ångström-Überbach van der Meulen-Ørsted de la Peña y Lindqvist-Łukasiewicz"
LONG_NOTE = ("Première ligne, avec des virgules; et des accents: é, è, ê, ë, à, ç, ô, û. "
             "Zweite Zeile mit Umlauten: ä, ö, ü, ß, und noch mehr Text, damit sie lang wird.")
PEOPLE = [
    {"resourceName": "people/c101", "etag": "%EgUBAi43PRoEAQIFByIMcDFhQ2ZxZk5rYz0=",
     "names": [{"displayName": "Carol Jones", "familyName": "Jones", "givenName": "Carol",
                "middleName": "Ann"}],
     "organizations": [{"name": "Jones & Partners", "department": "Sales", "title": "Buyer"}],
     "emailAddresses": [{"type": "home", "value": "carol@example.test"},
                        {"type": "work", "value": "carol.jones@work.example"}],
     "phoneNumbers": [{"type": "mobile", "value": "+31 6 1234 5678"},
                      {"type": "work", "value": "+1 555 0100"}],
     "addresses": [{"type": "home", "streetAddress": "2 Elm Rd", "city": "Utrecht",
                    "region": "UT", "postalCode": "3511 AA", "country": "Netherlands"}],
     "biographies": [{"value": "Met at the fair.\nTwice, in fact.", "contentType": "TEXT_PLAIN"}]},
    # A number alone, as People allows.
    {"resourceName": "people/c102", "etag": "%EgUBAi43PRoEAQIFByIMcDFhQ2ZxZk5rYz1=",
     "phoneNumbers": [{"type": "mobile", "value": "+31 6 0000 0001"}]},
    # Another application's clientData.
    {"resourceName": "people/c103", "etag": "%EgUBAi43PRoEAQIFByIMcDFhQ2ZxZk5rYz2=",
     "names": [{"displayName": "Dave Smit", "familyName": "Smit", "givenName": "Dave"}],
     "emailAddresses": [{"type": "other", "value": "dave@example.test"}],
     "clientData": [{"key": "x.other.app", "value": "42"}]},
    {"resourceName": "people/c104", "etag": "%EgUBAi43PRoEAQIFByIMcDFhQ2ZxZk5rYz3=",
     "names": [{"displayName": LONG_NAME, "givenName": "Zoë", "familyName": "Lindqvist"}],
     "organizations": [{"name": "Société Générale d'Études Ünïcode", "title": "Directrice"}],
     "biographies": [{"value": LONG_NOTE}]},
    # Every field a card has a place for, and a location it has none for.
    {"resourceName": "people/c105", "etag": "%EgUBAi43PRoEAQIFByIMcDFhQ2ZxZk5rYz4=",
     "names": [{"displayName": "Eve Park", "familyName": "Park", "givenName": "Eve"}],
     "nicknames": [{"value": "Evie", "type": "DEFAULT"}],
     "birthdays": [{"date": {"year": 1980, "month": 2, "day": 29}}],
     "photos": [{"url": "https://lh3.example.test/eve-default.jpg", "default": True},
                {"url": "https://lh3.example.test/eve.jpg"}],
     "urls": [{"value": "https://eve.example.test", "type": "homePage"}],
     "events": [{"date": {"year": 2005, "month": 6, "day": 11}, "type": "anniversary"},
                {"date": {"month": 9, "day": 1}, "type": "First met"}],
     "relations": [{"person": "Sam Park", "type": "spouse"},
                   {"person": "Kim Park", "type": "child"}],
     "emailAddresses": [{"type": "home", "value": "eve@example.test"}],
     "phoneNumbers": [{"type": "mobile", "value": "+31 6 5555 0105"}],
     "organizations": [{"name": "Park Air", "title": "Pilot"}],
     "biographies": [{"value": "Flies on Sundays."}],
     "locations": [{"value": "Desk 4", "type": "desk"}]},
    # A birthday without its year.
    {"resourceName": "people/c106", "etag": "%EgUBAi43PRoEAQIFByIMcDFhQ2ZxZk5rYz5=",
     "names": [{"displayName": "Finn Ode", "familyName": "Ode", "givenName": "Finn"}],
     "birthdays": [{"date": {"month": 7, "day": 4}}]},
]
# What Cyrus holds of each contact, by UID (dav_check.py's fields).
CONTACTS = {
    "people/c101@google": {
        "fn": "Carol Jones", "n": "Jones;Carol;Ann;;", "org": "Jones & Partners;Sales",
        "title": "Buyer",
        "note": "Met at the fair.\nTwice, in fact.",
        "email": ["carol@example.test", "carol.jones@work.example"],
        "tel": [["MOBILE", "+31 6 1234 5678"], ["WORK", "+1 555 0100"]],
        "adr": [["HOME", ";;2 Elm Rd;Utrecht;UT;3511 AA;Netherlands"]]},
    # Written without empty lines: no N, ORG or TITLE where People holds none.
    "people/c102@google": {"fn": "+31 6 0000 0001", "tel": [["MOBILE", "+31 6 0000 0001"]],
                           "email": [], "n": None, "org": None, "title": None},
    "people/c103@google": {"fn": "Dave Smit", "n": "Smit;Dave;;;", "email": ["dave@example.test"],
                           "org": None, "title": None},
    "people/c104@google": {"fn": LONG_NAME, "n": "Lindqvist;Zoë;;;",
                           "org": "Société Générale d'Études Ünïcode", "title": "Directrice",
                           "note": LONG_NOTE},
    "people/c105@google": {"fn": "Eve Park", "n": "Park;Eve;;;", "org": "Park Air",
                           "title": "Pilot", "note": "Flies on Sundays.",
                           "email": ["eve@example.test"], "tel": [["MOBILE", "+31 6 5555 0105"]],
                           "bday": "19800229", "anniversary": "20050611"},
    "people/c106@google": {"fn": "Finn Ode", "n": "Ode;Finn;;;"},
}
# The card lines beyond dav_check.py's fields, as Cyrus gives the card in the version it was
# written in (4.0): name, parameters and value.
CARD_LINES = {
    "people/c105@google": [
        ("NICKNAME", {}, "Evie"),
        ("BDAY", {}, "19800229"),
        ("ANNIVERSARY", {}, "20050611"),
        ("X-EVENT", {"TYPE": "First met"}, "--0901"),
        ("PHOTO", {}, "https://lh3.example.test/eve.jpg"),
        ("URL", {"TYPE": "homePage"}, "https://eve.example.test"),
        ("RELATED", {"TYPE": "spouse", "VALUE": "text"}, "Sam Park"),
        ("RELATED", {"TYPE": "child", "VALUE": "text"}, "Kim Park"),
    ],
    "people/c106@google": [("BDAY", {}, "--0704")],
}
EVE_NOTE = ('The Google contact "Eve Park" arrives without its locations: a card has no place '
            'for them.')
TASKLISTS = [
    {"id": "MDEwMjM0NTY3ODkwMTIzNDU2Nzg5OjA6MA", "title": "My Tasks", "tasks": [
        {"id": "dGFzay1yZW50", "title": "Pay the rent", "due": "2026-12-31T00:00:00.000Z",
         "notes": "First line\nSecond line, with a comma"},
        # Due late in the day west of UTC: the date as written, not the UTC date.
        {"id": "dGFzay10YXhlcw", "title": "File the taxes", "due": "2027-01-15T23:30:00-05:00",
         "notes": "Forms A, B; C"},
        {"id": "dGFzay1oYWxs", "title": "Book the hall", "status": "completed",
         "completed": "2026-12-03T10:00:00.000+01:00", "notes": "Done early."},
        {"id": "dGFzay1vbGQ", "title": "Old chore", "status": "completed", "hidden": True,
         "completed": "2026-11-01T08:15:00.000Z", "notes": "Cleared from the list."},
        # Subtasks two deep, the deepest listed first.
        {"id": "dGFzay1wYWludA", "title": "Buy paint", "parent": "dGFzay1oYWxsMg",
         "position": "00000000000000000000"},
        {"id": "dGFzay1oYWxsMg", "title": "Paint the hall", "parent": "dGFzay1yZWRv",
         "position": "00000000000000000000"},
        {"id": "dGFzay1yZWRv", "title": "Redecorate", "position": "00000000000000000005"}]},
    {"id": "RXJyYW5kcw", "title": "Errands", "tasks": [
        {"id": "dGFzay1zdGFtcHM", "title": "Buy stamps", "notes": "a, b, c\nand envelopes"}]},
]
# What Cyrus holds of each task, by summary.
TASKS = {
    "Pay the rent": {"description": "First line\nSecond line, with a comma",
                     "status": "NEEDS-ACTION", "due": "20261231"},
    "File the taxes": {"description": "Forms A, B; C", "status": "NEEDS-ACTION",
                       "due": "20270115"},
    "Book the hall": {"description": "Done early.", "status": "COMPLETED",
                      "completed": "20261203T090000Z"},
    "Old chore": {"description": "Cleared from the list.", "status": "COMPLETED",
                  "completed": "20261101T081500Z"},
    "Buy stamps": {"description": "a, b, c\nand envelopes", "status": "NEEDS-ACTION"},
    "Buy paint": {"status": "NEEDS-ACTION"},
    "Paint the hall": {"status": "NEEDS-ACTION"},
    "Redecorate": {"status": "NEEDS-ACTION"},
}
# Each subtask's parent, by summary.
PARENTS = {"Buy paint": "Paint the hall", "Paint the hall": "Redecorate"}
ITEMS = len(PEOPLE) + len(TASKS)


class GoogleService:
    def __init__(self, fixture, work, cert, key, cafile):
        port_file = os.path.join(work, "google-port")
        self.log = open(os.path.join(work, "google.log"), "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-I", "-B", os.path.join(fixture, "google_fixture.py"), "--cert", cert,
             "--key", key, "--port-file", port_file], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the Google fixture did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.origin = "https://127.0.0.1:%d" % int(f.read())
        self.tls = ssl.create_default_context(cafile=cafile)

    def _request(self, path, body=None):
        req = urllib.request.Request(self.origin + path, data=body,
                                     method="POST" if body is not None else "GET")
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as answer:
            return answer.read()

    def scenario(self, value):
        self._request("/_scenario", json.dumps(value).encode())

    def requests(self):
        return json.loads(self._request("/_log"))

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=30)
        self.log.close()


def seed(limit=None):
    value = {"email": EMAIL, "people": PEOPLE, "tasklists": TASKLISTS}
    if limit:
        value["pim_limit"] = limit
    return value


def wipe(dav, home):
    """quinn belongs to this test alone: every resource below the home goes."""
    for collection in sorted(dav.members(home)):
        if collection.endswith("/"):
            for href in sorted(dav.members(collection)):
                if not href.endswith("/"):
                    dav.request("DELETE", href)


def destination(args, cyrus, user, password):
    cards = dav_lines(args.dav_check, "cards", cyrus["CARDDAV_HOME_URL"] + user + "/", user,
                      password, cyrus["CA_FILE"])
    todos = dav_lines(args.dav_check, "todos", cyrus["CALDAV_HOME_URL"] + user + "/", user,
                      password, cyrus["CA_FILE"])
    return cards, todos


def texts(dav_check, dav, items, accept=None):
    """Each resource's unfolded lines as (name, parameters, value), read again on its own."""
    return {item["href"]: [dav_check.content_line(line) for line in
                           dav_check.unfold(dav.text(item["href"], accept))] for item in items}


def check_lines(dav_check, dav, cards, todos):
    """The card lines dav_check.py's summary leaves out, the subtasks' RELATED-TO, and no
    property without a value in any card or task."""
    cards4 = texts(dav_check, dav, cards, {"Accept": "text/vcard; version=4.0"})
    for card in cards:
        lines = cards4[card["href"]]
        empty = [name for name, _, value in lines if value == ""]
        check(not empty, "%s has no empty property: %s" % (card["uid"], empty))
        want = CARD_LINES.get(card["uid"])
        if want is None:
            continue
        names = {name for name, _, _ in want}
        got = [(name, params, value) for name, params, value in lines if name in names]
        check(sorted(map(repr, got)) == sorted(map(repr, want)),
              "%s holds every field: %s for %s" % (card["uid"], got, want))
    todo_texts = texts(dav_check, dav, todos)
    uid_of = {item.get("summary"): item["uid"] for item in todos}
    for item in todos:
        lines = todo_texts[item["href"]]
        empty = [name for name, _, value in lines if value == ""]
        check(not empty, "%s has no empty property: %s" % (item.get("summary"), empty))
        related = [(params, value) for name, params, value in lines if name == "RELATED-TO"]
        parent = PARENTS.get(item.get("summary"))
        want = [({"RELTYPE": "PARENT"}, uid_of.get(parent))] if parent else []
        check(related == want, "%s stands under %s: %s" % (item.get("summary"), parent, related))


def check_destination(cards, todos):
    by_uid = {}
    for card in cards:
        by_uid.setdefault(card["uid"], []).append(card)
    check(sorted(by_uid) == sorted(CONTACTS), "the contacts in Cyrus: %s" % sorted(by_uid))
    for uid, want in CONTACTS.items():
        found = by_uid.get(uid, [])
        if not check(len(found) == 1, "%s once (%d)" % (uid, len(found))):
            continue
        got = {k: found[0].get(k) for k in want}
        check(got == want, "%s kept its fields: %s for %s" % (uid, got, want))
    by_summary = {}
    for item in todos:
        by_summary.setdefault(item.get("summary"), []).append(item)
    check(sorted(by_summary) == sorted(TASKS), "the tasks in Cyrus: %s" % sorted(by_summary))
    for summary, want in TASKS.items():
        found = by_summary.get(summary, [])
        if not check(len(found) == 1, "%s once (%d)" % (summary, len(found))):
            continue
        got = {k: found[0].get(k) for k in list(want) + ["due", "completed"]}
        want = dict({"due": None, "completed": None}, **want)
        check(got == want, "%s kept its fields: %s for %s" % (summary, got, want))
        check(found[0]["uid"].endswith("@google-tasks"), "%s keeps its Google UID: %s" %
              (summary, found[0]["uid"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--dav-check", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.dav_check)))
    import dav_check  # noqa: E402

    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    cafile, cert, key = make_ca(work)
    bundle = os.path.join(work, "trust.pem")
    with open(bundle, "w") as out:
        for path in (cafile, cyrus["CA_FILE"]):
            with open(path) as f:
                out.write(f.read() + "\n")
    identity = IdentityFixture(args.identity, work, cert, key, cafile)
    google = GoogleService(args.fixture, work, cert, key, cafile)
    rng = random.Random(os.environ.get("QUILLMERE_KILL_SEED") or None)
    driver = None
    try:
        user, password = cyrus["QUINN_USER"], cyrus["QUINN_PASS"]
        dav = dav_check.Dav(user, password, cyrus["CA_FILE"])
        wipe(dav, cyrus["CARDDAV_HOME_URL"] + user + "/")
        wipe(dav, cyrus["CALDAV_HOME_URL"] + user + "/")

        identity.scenario({
            "user": {"sub": SUBJECT, "email": EMAIL, "email_verified": True},
            "token": {"token_type": "Bearer", "expires_in": 3599, "refresh_token": REFRESH_MARKER,
                      "scope": " ".join(READ_ONLY)}})
        google.scenario(seed())
        env = dict(os.environ, SSL_CERT_FILE=bundle)
        for setting in ("ACCOUNTS", "OAUTH", "OPENID"):
            env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = identity.origin
        for setting in ("GMAIL", "CALENDAR", "PEOPLE", "TASKS"):
            env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = google.origin
        env["QUILLMERE_GOOGLE_DESKTOP_CLIENT"] = json.dumps(
            {"installed": {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET}})
        env["QUILLMERE_BROWSER_OPENER"] = opener(work, args.standin, cafile, "allow")
        profile = os.path.join(work, "profile")
        driver = Driver(args.driver, profile, env)
        added = driver.call("account_google", {"id": None, "email": EMAIL})
        gmail = added.get("ok")
        if not check(gmail and gmail.get("kind") == "Gmail", "the Google account: %s" % added):
            return
        target = add_account(driver, settings("Tarvexo", user + "@example.test", {
            "jmap_session_url": cyrus["JMAP_SESSION_URL"]}), user, password, True)
        if not target:
            return

        pair = {"source": gmail["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair)
        if not check("ok" in catalog, "catalog into Cyrus: %s" % catalog):
            return
        catalog = catalog["ok"]
        note("collections: %s" % [(c["kind"], c["name"]) for c in catalog["collections"]])
        book = [d for d in catalog["destinations"] if d["kind"] == "contacts"]
        todo = [d for d in catalog["destinations"] if d["kind"] == "tasks"]
        keys = [pick(catalog, "contacts", "Google Contacts"), pick(catalog, "tasks", "My Tasks"),
                pick(catalog, "tasks", "Errands")]
        if not check(book and todo and all(keys), "Google Contacts, both task lists and their "
                     "destinations: %s" % catalog):
            return
        selections = [{"key": keys[0], "target": book[0]["remote"]},
                      {"key": keys[1], "target": todo[0]["remote"]},
                      {"key": keys[2], "target": todo[0]["remote"]}]

        # 1. One People/Tasks request answered in every 3 s, the rest 429 with Retry-After 1.
        google.scenario(seed({"requests": 1, "window_s": 3, "status": 429, "retry_after": 1}))
        started = driver.call("migration_start", dict(pair, selections=selections))
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        driver, view, seen = run_with_kill(args.driver, driver, profile, env, run, rng)
        check("waiting" in seen, "the limited run showed waiting: %s" % sorted(
            s for s in seen if s))
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        counts = view.get("counts", {})
        failures = {f["source_id"]: f["reason"] for f in report.get("failures") or []}
        note("first run: %s, failures %s" % (view, failures))
        check(view.get("state") == "completed" and counts.get("total") == ITEMS and
              counts.get("verified") == ITEMS and counts.get("failed") == 0,
              "%d items, every one verified: %s" % (ITEMS, view))
        check(failures == {}, "no failures: %s" % failures)
        notes = report.get("notes") or []
        check(notes.count(EVE_NOTE) == 1, "the report names what a card could not hold: %s"
              % notes)
        cards, todos = destination(args, cyrus, user, password)
        check_destination(cards, todos)
        check_lines(dav_check, dav, cards, todos)
        limited = [r for r in google.requests() if r["target"].startswith(("/v1/", "/tasks/"))]
        check(len(limited) > 3, "the limit was met: %d People/Tasks requests" % len(limited))

        # 2. Again, without the limit: nothing new arrives.
        google.scenario(seed())
        catalog = driver.call("migration_catalog", pair)
        check("ok" in catalog, "catalog again: %s" % catalog)
        again = driver.call("migration_start", dict(pair, selections=selections))
        if check("ok" in again, "second run started: %s" % again):
            second = again["ok"]["id"]
            start = time.monotonic()
            view = {}
            while time.monotonic() - start < 150:
                view = driver.call("migration_status", {"id": second}).get("ok", {})
                if view.get("state") in FINAL:
                    break
                time.sleep(0.2)
            report = driver.call("migration_report", {"id": second}).get("ok", {})
            note("second run: %s, failures %s" % (view.get("counts"), [
                f["source_id"] for f in report.get("failures") or []]))
            counts = view.get("counts", {})
            check(view.get("state") == "completed" and counts.get("total") == ITEMS and
                  counts.get("already_present") == ITEMS and counts.get("failed") == 0,
                  "the second run found every contact and task: %s" % view)
            again_cards, again_todos = destination(args, cyrus, user, password)
            check(sorted(c["sha256"] for c in again_cards) == sorted(c["sha256"] for c in cards)
                  and sorted(t["sha256"] for t in again_todos) ==
                  sorted(t["sha256"] for t in todos), "the second run wrote nothing")
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
        identity.stop()
        google.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
