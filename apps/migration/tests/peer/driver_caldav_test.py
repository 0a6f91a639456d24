"""A calendar of a CalDAV account (Radicale, user alice) migrated into a Tarvexo account through
the command driver, killed with SIGKILL at random moments and resumed.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_caldav_test.py --driver PATH --peers DIR --fixture PATH --dav-check PATH
      --work DIR [--kills N] [--events N]

The destination is the scripted JMAP calendars server (jmap_calendars.py). The source calendar
is made for the run on Radicale: plain events, a weekly series in a zone with an EXDATE and a
moved occurrence, an all-day yearly event, and VTODOs beside them. At the end every event is in
the destination once with the UID, start, zone, RRULE, EXDATE and overrides of Radicale's file
(read on its own by tests/peers/dav_check.py), the VTODOs were neither copied nor counted, and
Radicale holds what it held before (same ETags). A second run of the same calendar on the same
profile then finds every event already present and adds nothing.

With --large N (by hand; Radicale started with GENERATED_EVENTS=N) the peer's generated calendar
"Groot" of N events is migrated instead, in the program's time-window parts, and every generated
UID must be in the destination exactly once.
"""

import argparse
import base64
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
import urllib.request
import uuid

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, run_main, check, make_ca, read_env  # noqa: E402
from driver_pop3_test import Driver, add_account, settings, wait_until, note  # noqa: E402

TZ = """BEGIN:VTIMEZONE
TZID:Europe/Amsterdam
BEGIN:DAYLIGHT
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
TZNAME:CEST
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
TZNAME:CET
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
END:STANDARD
END:VTIMEZONE
"""


def calendar(body):
    text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Quillmere tests//run//NL\n" + body + \
        "END:VCALENDAR\n"
    return text.replace("\n", "\r\n").encode()


def source_resources(tag, events):
    """(name, iCalendar bytes) of the run's calendar; the number of events in it."""
    out = []
    for n in range(events):
        out.append(("plain-%d.ics" % n, calendar(
            "BEGIN:VEVENT\nUID:plain-%d-%s@example.test\nDTSTAMP:20240101T090000Z\n"
            "DTSTART:202406%02dT%02d0000Z\nDURATION:PT45M\nSUMMARY:Afspraak %d\n"
            "LOCATION:Kamer %d\nEND:VEVENT\n" % (n, tag, 1 + n % 28, 8 + n % 9, n, n))))
    out.append(("series.ics", calendar(
        TZ + "BEGIN:VEVENT\nUID:series-%s@example.test\nDTSTAMP:20240101T090000Z\n"
        "DTSTART;TZID=Europe/Amsterdam:20240108T093000\n"
        "DTEND;TZID=Europe/Amsterdam:20240108T100000\n"
        "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=10\n"
        "EXDATE;TZID=Europe/Amsterdam:20240115T093000\nSUMMARY:Weekstart\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:series-%s@example.test\nDTSTAMP:20240101T090000Z\n"
        "RECURRENCE-ID;TZID=Europe/Amsterdam:20240122T093000\n"
        "DTSTART;TZID=Europe/Amsterdam:20240122T110000\n"
        "DTEND;TZID=Europe/Amsterdam:20240122T113000\nSUMMARY:Weekstart (later)\n"
        "END:VEVENT\n" % (tag, tag))))
    out.append(("birthday.ics", calendar(
        "BEGIN:VEVENT\nUID:birthday-%s@example.test\nDTSTAMP:20240101T090000Z\n"
        "DTSTART;VALUE=DATE:20240312\nDTEND;VALUE=DATE:20240313\nRRULE:FREQ=YEARLY\n"
        "SUMMARY:Verjaardag\nEND:VEVENT\n" % tag)))
    # Radicale keeps it; the program's reader refuses an end before the start.
    out.append(("unreadable.ics", calendar(
        "BEGIN:VEVENT\nUID:unreadable-%s@example.test\nDTSTAMP:20240101T090000Z\n"
        "DTSTART:20240610T100000Z\nDTEND:20240610T090000Z\nSUMMARY:Achterstevoren\n"
        "END:VEVENT\n" % tag)))
    for n in range(2):
        out.append(("todo-%d.ics" % n, calendar(
            "BEGIN:VTODO\nUID:todo-%d-%s@example.test\nDTSTAMP:20240101T090000Z\n"
            "SUMMARY:Taak %d\nEND:VTODO\n" % (n, tag, n))))
    return out, events + 2


class Radicale:
    def __init__(self, env):
        self.env = env
        self.auth = "Basic " + base64.b64encode(
            ("alice:%s" % env["ALICE_PASS"]).encode()).decode()
        self.tls = ssl.create_default_context(cafile=env["CA_FILE"])

    def request(self, method, url, body=None, headers=None):
        req = urllib.request.Request(url, data=body, method=method)
        req.add_header("Authorization", self.auth)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, context=self.tls, timeout=60) as answer:
                return answer.status
        except urllib.error.HTTPError as e:
            return e.code


class Fixture:
    def __init__(self, path, work, cert, key, cafile):
        port_file = os.path.join(work, "fixture-port")
        self.log = open(os.path.join(work, "fixture.log"), "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-I", "-B", path, "--cert", cert, "--key",
                                      key, "--port-file", port_file], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the JMAP calendars fixture did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.base = "https://127.0.0.1:%d" % int(f.read().split()[0])
        self.tls = ssl.create_default_context(cafile=cafile)

    def control(self, op, **args):
        req = urllib.request.Request(self.base + "/control",
                                     data=json.dumps(dict(args, op=op)).encode(), method="POST")
        req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as answer:
            return json.loads(answer.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def dav_check(path, command, url, env):
    out = subprocess.run(["/usr/bin/python3", "-I", "-B", path, command, "--url", url, "--user",
                          "alice", "--password", env["ALICE_PASS"], "--cafile", env["CA_FILE"]],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def start_driver(args, work, bundle):
    """The driver on the run's profile, trusting the fixture's and Radicale's CAs; again after a
    kill it resumes the same profile."""
    env = dict(os.environ)
    env["SSL_CERT_FILE"] = bundle
    return Driver(args.driver, os.path.join(work, "profile"), env)


def open_pair(args, fixture, work, bundle, radicale_env):
    """An empty destination calendar, a driver with the fixture's account and Radicale's, and the
    pair's catalog; the catalog is None when either could not be opened."""
    fixture.control("reset", options={})
    target_calendar = fixture.control("seed_calendar", calendar={
        "name": "Agenda", "myRights": {"mayReadItems": True, "mayWriteAll": True}})["id"]
    driver = start_driver(args, work, bundle)
    target = add_account(driver, settings("Tarvexo", "fixture@example.test", {
        "jmap_session_url": fixture.base + "/jmap/session"}), "fixture", "secret", True)
    origin = add_account(driver, settings("CalDav", "alice@example.test", {
        "caldav_url": radicale_env["BASE_URL"] + "/"}), "alice", radicale_env["ALICE_PASS"],
        False)
    if not (target and origin):
        return driver, target_calendar, None, None
    pair = {"source": origin["id"], "target": target["id"]}
    catalog = driver.call("migration_catalog", pair)
    if not check("ok" in catalog, "catalog: %s" % catalog):
        return driver, target_calendar, pair, None
    return driver, target_calendar, pair, catalog


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--dav-check", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--kills", type=int, default=3)
    parser.add_argument("--events", type=int, default=24)
    parser.add_argument("--large", type=int, default=0)
    args = parser.parse_args()
    if args.large:
        return large_main(args)
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.dav_check)))
    import dav_check as checker  # noqa: E402

    radicale_env = read_env(os.path.join(args.peers, "radicale", "peer.env"))
    cyrus_env = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    radicale = Radicale(radicale_env)
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    cafile, cert, key = make_ca(work)
    bundle = os.path.join(work, "trust.pem")
    with open(bundle, "w") as out:
        for path in (cafile, radicale_env["CA_FILE"], cyrus_env["CA_FILE"]):
            with open(path) as f:
                out.write(f.read() + "\n")
    fixture = Fixture(args.fixture, work, cert, key, cafile)

    tag = uuid.uuid4().hex[:10]
    name = "Reis-" + tag
    source_url = radicale_env["BASE_URL"] + "/alice/reis-%s/" % tag
    made = radicale.request("MKCALENDAR", source_url, (
        '<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>'
        '<D:displayname>%s</D:displayname><C:supported-calendar-component-set>'
        '<C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set>'
        '</D:prop></D:set></C:mkcalendar>' % name).encode(), {"Content-Type": "application/xml"})
    driver = None
    try:
        if not check(made == 201, "source calendar made: %s" % made):
            return
        resources, expected_events = source_resources(tag, args.events)
        for resource, text in resources:
            status = radicale.request("PUT", source_url + resource, text,
                                      {"Content-Type": "text/calendar; charset=utf-8"})
            check(status in (201, 204), "seeded %s: %s" % (resource, status))
        before = dav_check(args.dav_check, "etags", source_url, radicale_env)
        source_events = dav_check(args.dav_check, "events", source_url, radicale_env)
        unreadable = source_events.pop("unreadable-%s@example.test" % tag, None)
        check(unreadable is not None, "Radicale holds the unreadable event")
        check(len(source_events) == expected_events, "the source holds %d events: %d" %
              (expected_events, len(source_events)))

        driver, target_calendar, pair, catalog = open_pair(args, fixture, work, bundle,
                                                           radicale_env)
        if catalog is None:
            return
        collections = catalog["ok"]["collections"]
        check(collections and all(c["kind"] == "calendar" for c in collections),
              "calendars only: %s" % [(c["kind"], c["name"]) for c in collections])
        names = [c["name"] for c in collections]
        check("Taken" not in names, "the VTODO-only collection is not offered: %s" % names)
        keys = [c["key"] for c in collections if c["name"] == name]
        destinations = [d for d in catalog["ok"]["destinations"]
                        if d["kind"] == "calendar" and d["remote"]["remote_id"] == target_calendar]
        if not check(len(keys) == 1 and len(destinations) == 1,
                     "the run's calendar and its destination: %s" % catalog["ok"]):
            return
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": keys[0], "target": destinations[0]["remote"]}]))
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]

        # Cyrus has no standard JMAP calendars: as the destination it offers no calendar.
        cyrus = add_account(driver, settings("Tarvexo", "lars@example.test", {
            "jmap_session_url": cyrus_env["JMAP_SESSION_URL"]}), "lars", cyrus_env["LARS_PASS"],
            True)
        if cyrus:
            offered = driver.call("migration_catalog", {"source": pair["source"],
                                                        "target": cyrus["id"]})
            note("catalog into Cyrus: %s" % json.dumps(offered)[:600])
            calendars = [d for d in offered.get("ok", {}).get("destinations", [])
                         if d["kind"] == "calendar"]
            check(not calendars, "Cyrus offers no destination calendar: %s" % calendars)
            # The calendars are shown as not movable, with the reason, and are not selectable.
            shown = [(u["kind"], u["reason"]) for u in offered.get("ok", {}).get("unavailable", [])
                     if u["name"] == name]
            check(shown == [("calendar", "not_offered")], "%s shown as not movable: %s" %
                  (name, shown))
            check(not [c for c in offered.get("ok", {}).get("collections", [])
                       if c["kind"] == "calendar"], "no calendar offered into Cyrus")

        rng = random.Random(os.environ.get("QUILLMERE_KILL_SEED") or None)
        for kill in range(args.kills):
            time.sleep(rng.uniform(0.2, 2.5))
            driver.kill()
            driver = start_driver(args, work, bundle)
            state = driver.call("migration_status", {"id": run}).get("ok", {}).get("state")
            note("kill %d: run %s" % (kill + 1, state))
            if state == "completed_with_errors":
                break
        view = wait_until(driver, run, lambda v: v.get("state") == "completed_with_errors", 300)
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        driver.close()
        driver = None
        counts = view.get("counts", {})
        check(view.get("state") == "completed_with_errors", "the run completed: %s" % view)
        check(counts.get("total") == expected_events + 1 and
              counts.get("verified") == expected_events and counts.get("failed") == 1,
              "every event verified, the unreadable one failed, the VTODOs not counted: %s" %
              counts)
        failures = report.get("failures", [])
        note("failures: %s" % failures)
        check([(f.get("kind"), f.get("source_id")) for f in failures] ==
              [("calendar", source_url + "unreadable.ics")] and all(f.get("reason") for f in failures),
              "the unreadable event is a failed item of its own, with its reason: %s" % failures)

        stored = fixture.control("events")["events"]
        by_uid = {}
        for event in stored.values():
            by_uid.setdefault(event.get("uid"), []).append(event)
        check(len(stored) == expected_events, "%d events in the destination for %d" %
              (len(stored), expected_events))
        for uid, copies in source_events.items():
            found = by_uid.get(uid, [])
            if not check(len(found) == 1, "%s is in the destination once (%d)" % (uid, len(found))):
                continue
            want = dict(copies[0])
            want.pop("href")
            got = checker.jscalendar_summary(found[0])
            check(got == want, "%s kept its series: %s for %s" % (uid, got, want))
        check(not any("todo-" in (uid or "") for uid in by_uid), "no VTODO was copied")

        # The same calendar again on the same profile: every copy is found, nothing is added;
        # the unreadable event fails again with its reason.
        driver = start_driver(args, work, bundle)
        check("ok" in driver.call("migration_catalog", pair), "catalog read again")
        second = driver.call("migration_start", dict(pair, selections=[
            {"key": keys[0], "target": destinations[0]["remote"]}]))
        if check("ok" in second, "second run started: %s" % second):
            view = wait_until(driver, second["ok"]["id"],
                              lambda v: v.get("state") == "completed_with_errors", 300)
            counts = view.get("counts", {})
            check(counts.get("verified") == expected_events and
                  counts.get("already_present") == expected_events and
                  counts.get("failed") == 1,
                  "second run: every event already present, only the unreadable one failed: %s"
                  % view)
            check(len(fixture.control("events")["events"]) == expected_events,
                  "second run: nothing added to the destination")
        driver.close()
        driver = None
        after = dav_check(args.dav_check, "etags", source_url, radicale_env)
        check(after == before, "Radicale is unchanged (same ETags)")
    finally:
        if driver is not None:
            driver.kill()
        radicale.request("DELETE", source_url)
        fixture.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


def large_main(args):
    """The generated calendar of --large events, whole, into the scripted JMAP calendars."""
    radicale_env = read_env(os.path.join(args.peers, "radicale", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="large-", dir=args.work)
    cafile, cert, key = make_ca(work)
    bundle = os.path.join(work, "trust.pem")
    with open(bundle, "w") as out:
        for path in (cafile, radicale_env["CA_FILE"]):
            with open(path) as f:
                out.write(f.read() + "\n")
    fixture = Fixture(args.fixture, work, cert, key, cafile)
    driver = None
    try:
        driver, target_calendar, pair, catalog = open_pair(args, fixture, work, bundle,
                                                           radicale_env)
        if catalog is None:
            return
        keys = [c["key"] for c in catalog["ok"]["collections"]
                if c["remote"]["remote_id"] == radicale_env["LARGE_CALENDAR_URL"]]
        destinations = [d for d in catalog["ok"]["destinations"]
                        if d["kind"] == "calendar" and d["remote"]["remote_id"] == target_calendar]
        if not check(len(keys) == 1 and len(destinations) == 1, "Groot and its destination"):
            return
        started_at = time.monotonic()
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": keys[0], "target": destinations[0]["remote"]}]))
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        rng = random.Random(os.environ.get("QUILLMERE_KILL_SEED") or None)
        for kill in range(args.kills):
            time.sleep(rng.uniform(5, 60))
            driver.kill()
            driver = start_driver(args, work, bundle)
            state = driver.call("migration_status", {"id": run}).get("ok", {})
            note("kill %d: run %s, %s" % (kill + 1, state.get("state"), state.get("counts")))
        inventory = wait_until(driver, run, lambda v: v.get("inventory_complete"), 3600)
        note("inventory complete after %.0f s: %s" % (time.monotonic() - started_at,
                                                       inventory.get("counts")))
        view = wait_until(driver, run, lambda v: v.get("state") == "completed", 4 * 3600)
        note("run ended after %.0f s" % (time.monotonic() - started_at))
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        driver.close()
        driver = None
        counts = view.get("counts", {})
        check(view.get("state") == "completed", "the run completed: %s" % view.get("state"))
        check(counts.get("total") == args.large and counts.get("verified") == args.large and
              counts.get("failed") == 0, "every event verified once: %s" % counts)
        check(not report.get("failures"), "no failures: %s" % report.get("failures", [])[:5])
        stored = fixture.control("events")["events"]
        uids = {}
        for event in stored.values():
            uids[event.get("uid")] = uids.get(event.get("uid"), 0) + 1
        expected = {"generated-%05d@example.test" % i for i in range(args.large)}
        check(set(uids) == expected, "the generated UIDs and no other: %d missing, %d extra" %
              (len(expected - set(uids)), len(set(uids) - expected)))
        check(all(n == 1 for n in uids.values()), "every event once: %d doubled" %
              sum(1 for n in uids.values() if n > 1))
    finally:
        if driver is not None:
            driver.kill()
        fixture.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
