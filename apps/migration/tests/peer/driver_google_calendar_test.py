"""A Google account's calendars migrated into a Tarvexo account through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_google_calendar_test.py --driver PATH --identity PATH --standin PATH
      --google PATH --calendars PATH --dav-check PATH --work DIR

The identity fixture plays Google's sign-in, the browser stand-in the user's browser, the Google
fixture (google_fixture.py, seeded with its "standard" calendars) Gmail's profile and Calendar,
and the scripted JMAP calendars server (jmap_calendars.py) the destination: Cyrus has no
standard JMAP calendars. The first run is killed with SIGKILL at a random moment and resumed;
every event must be verified by the engine and be in the destination once with the source's
UID, start, zone, rules and overrides (read by tests/peers/dav_check.py's summary of JSCalendar
events), popups as display alerts. A second run creates nothing; a third, against a Calendar
service that allows one request a second, shows `waiting` and then completes, creating nothing.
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, run_main, check, make_ca  # noqa: E402
from driver_caldav_test import Fixture as CalendarsFixture  # noqa: E402
from driver_google_test import READ_ONLY, IdentityFixture, opener  # noqa: E402
from driver_pop3_test import Driver, add_account, note, settings, wait_until  # noqa: E402

EMAIL = "reader@example.net"
CLIENT = {"installed": {"client_id": "4096-calendar.apps.googleusercontent.com",
                        "client_secret": "GOCSPX-Calendar-Test-2c41"}}
FINAL = ("completed", "completed_with_errors", "cancelled", "failed")

# What each seeded series must look like in the destination, written from the seed by hand:
# uid -> (start, zone, all-day, rule members, overrides {recurrence id: start}, alarms).
AMS = "Europe/Amsterdam"
EXPECTED = {
    "weekly@google.test": ("2024-01-08T09:00:00", AMS, False,
                           {"FREQ": "WEEKLY", "BYDAY": "MO", "COUNT": "10"},
                           {"2024-01-15T09:00:00": "2024-01-15T11:00:00"}, ["-PT10M"]),
    "daily@google.test": ("2024-10-25T08:45:00", AMS, False, {"FREQ": "DAILY", "COUNT": "6"},
                          {}, ["-PT30M"]),
    "holiday@google.test": ("2024-04-27T00:00:00", None, True, None, {}, []),
    "course@google.test": ("2024-03-04T00:00:00", None, True, {"FREQ": "WEEKLY"}, {}, []),
    "karachi@google.test": ("2024-06-03T10:00:00", "Etc/GMT-5", False, None, {}, []),
    # The second 02:30 of the night the clocks go back is written in UTC.
    "overlap@google.test": ("2024-10-27T01:30:00", "UTC", False, None, {}, []),
    "meet@google.test": ("2024-05-17T14:00:00", AMS, False, None, {}, []),
    "offsite@google.test": ("2024-09-10T09:00:00", "UTC", False, None, {}, []),
}
CANCELLED_OCCURRENCE = ("weekly@google.test", "2024-01-22T09:00:00")


class GoogleFixture:
    def __init__(self, path, work, cert, key, cafile):
        port_file = os.path.join(work, "google-port")
        self.log = open(os.path.join(work, "google.log"), "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-I", "-B", path, "--cert", cert, "--key", key,
                                      "--port-file", port_file], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the Google fixture did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.origin = "https://127.0.0.1:%d" % int(f.read().split()[0])
        self.tls = ssl.create_default_context(cafile=cafile)

    def _request(self, path, body=None):
        req = urllib.request.Request(self.origin + path, data=body,
                                     method="POST" if body is not None else "GET")
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as answer:
            return answer.read()

    def scenario(self, **extra):
        self._request("/_scenario", json.dumps(dict(
            extra, email=EMAIL, calendar_seed="standard")).encode())

    def requests(self, prefix):
        return [r for r in json.loads(self._request("/_log")) if r["target"].startswith(prefix)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def run_to_end(driver_path, driver, profile, env, run, rng=None):
    """Waits for the run's end; with `rng`, kills the driver once at a random moment first."""
    seen = set()
    if rng is not None:
        deadline = time.monotonic() + rng.uniform(0.2, 2.5)
        while time.monotonic() < deadline:
            state = driver.call("migration_status", {"id": run}).get("ok", {}).get("state")
            seen.add(state)
            if state in FINAL:
                break
            time.sleep(0.05)
        driver.kill()
        driver = Driver(driver_path, profile, env)
        note("killed; the run was %s" % sorted(s for s in seen if s))
    start = time.monotonic()
    view = {}
    while time.monotonic() - start < 150:
        view = driver.call("migration_status", {"id": run}).get("ok", {})
        seen.add(view.get("state"))
        if view.get("state") in FINAL:
            break
        time.sleep(0.1)
    note("run %s ended %s in %.1f s" % (run, view.get("state"), time.monotonic() - start))
    return driver, view, seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--google", required=True)
    parser.add_argument("--calendars", required=True)
    parser.add_argument("--dav-check", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.dav_check)))
    import dav_check as checker  # noqa: E402

    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    cafile, cert, key = make_ca(work)
    identity = IdentityFixture(args.identity, work, cert, key, cafile)
    google = GoogleFixture(args.google, work, cert, key, cafile)
    calendars = CalendarsFixture(args.calendars, work, cert, key, cafile)
    driver = None
    rng = random.Random(os.environ.get("QUILLMERE_KILL_SEED") or None)
    try:
        identity.scenario({
            "user": {"sub": "104729384756102938476", "email": EMAIL, "email_verified": True},
            "token": {"token_type": "Bearer", "expires_in": 3599,
                      "refresh_token": "1//Calendar-Refresh", "scope": " ".join(READ_ONLY)}})
        google.scenario()
        calendars.control("reset", options={})
        rights = {"mayReadItems": True, "mayWriteAll": True}
        targets = {
            EMAIL: calendars.control("seed_calendar", calendar={"name": "Agenda",
                                                                "myRights": rights})["id"],
            "Team": calendars.control("seed_calendar", calendar={"name": "Team",
                                                                 "myRights": rights})["id"]}

        env = dict(os.environ)
        env["SSL_CERT_FILE"] = cafile
        for setting in ("ACCOUNTS", "OAUTH", "OPENID"):
            env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = identity.origin
        for setting in ("GMAIL", "CALENDAR", "PEOPLE", "TASKS"):
            env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = google.origin
        env["QUILLMERE_GOOGLE_DESKTOP_CLIENT"] = json.dumps(CLIENT)
        env["QUILLMERE_BROWSER_OPENER"] = opener(work, args.standin, cafile, "allow")
        profile = os.path.join(work, "profile")
        driver = Driver(args.driver, profile, env)

        added = driver.call("account_google", {"id": None, "email": EMAIL})
        source = (added.get("ok") or {}).get("id")
        target = add_account(driver, settings("Tarvexo", "fixture@example.test", {
            "jmap_session_url": calendars.base + "/jmap/session"}), "fixture", "secret", True)
        if not (check(source is not None, "the Google account is added: %s" % added) and target):
            return
        pair = {"source": source, "target": target["id"]}
        catalog = driver.call("migration_catalog", pair)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        offered = {c["name"]: c for c in catalog["ok"]["collections"] if c["kind"] == "calendar"}
        check(sorted(offered) == sorted([EMAIL, "Team", "Verborgen"]),
              "each readable calendar is offered, the deleted and free/busy ones not: %s"
              % sorted(offered))
        destinations = {d["remote"]["remote_id"]: d["remote"] for d in
                        catalog["ok"]["destinations"] if d["kind"] == "calendar"}
        if not check(all(t in destinations for t in targets.values()),
                     "the destination calendars are offered: %s" % destinations):
            return
        selections = [{"key": offered[name]["key"], "target": destinations[targets[name]]}
                      for name in (EMAIL, "Team") if name in offered]

        # 1. Killed once and resumed: every event verified, each once in the destination.
        started = time.monotonic()
        run = driver.call("migration_start", dict(pair, selections=selections))
        if not check("ok" in run, "started: %s" % run):
            return
        driver, view, _ = run_to_end(args.driver, driver, profile, env, run["ok"]["id"], rng)
        counts = view.get("counts", {})
        report = driver.call("migration_report", {"id": run["ok"]["id"]}).get("ok", {})
        check(view.get("state") == "completed", "the run completed: %s" % view)
        check(counts.get("total") == len(EXPECTED) and counts.get("verified") == len(EXPECTED)
              and counts.get("failed") == 0, "every event verified: %s" % counts)
        check(not report.get("failures"), "no failures: %s" % report.get("failures"))
        check(time.monotonic() - started < 120, "the first run took under two minutes")

        stored = calendars.control("events")["events"]
        by_uid = {}
        for event in stored.values():
            by_uid.setdefault(event.get("uid"), []).append(event)
        check(sorted(by_uid) == sorted(EXPECTED), "the destination holds the seeded series: %s"
              % sorted(by_uid))
        for uid, (start, zone, all_day, rule, overrides, alerts) in EXPECTED.items():
            found = by_uid.get(uid, [])
            if not check(len(found) == 1, "%s is in the destination once (%d)" % (uid, len(found))):
                continue
            got = checker.jscalendar_summary(found[0])
            want_rule = got["rrule"]
            if rule is None:
                check(want_rule is None, "%s has no rule: %s" % (uid, want_rule))
            else:
                check(want_rule is not None and all(want_rule.get(k) == v
                                                    for k, v in rule.items()),
                      "%s keeps its rule %s: %s" % (uid, rule, want_rule))
            check((got["start"], got["zone"], got["all_day"]) == (start, zone, all_day),
                  "%s starts %s in %s (all-day %s): %s" % (uid, start, zone, all_day, got))
            check(got["overrides"] == overrides or (uid == CANCELLED_OCCURRENCE[0] and {
                k: v for k, v in got["overrides"].items() if k != CANCELLED_OCCURRENCE[1]}
                == overrides), "%s keeps its moved occurrences: %s" % (uid, got["overrides"]))
            check(checker.jscalendar_alarms(found[0]) == alerts,
                  "%s has its popups as alerts: %s" % (uid, found[0].get("alerts")))
        course = checker.jscalendar_summary(by_uid["course@google.test"][0])["rrule"] or {}
        check(course.get("UNTIL", "").startswith("20240325"),
              "the all-day series ends on its last day: %s" % course)
        weekly = (by_uid.get(CANCELLED_OCCURRENCE[0]) or [{}])[0]
        summary = checker.jscalendar_summary(weekly) if weekly else {}
        patch = (weekly.get("recurrenceOverrides") or {}).get(CANCELLED_OCCURRENCE[1])
        check(CANCELLED_OCCURRENCE[1] in summary.get("exdate", []) or
              (patch or {}).get("status") == "cancelled",
              "the cancelled occurrence is excluded or cancelled: %s" % patch)
        note("the cancelled occurrence arrives as %s" % json.dumps(patch))
        check((patch or {}).get("title", weekly.get("title")) == weekly.get("title"),
              "the cancelled occurrence keeps the series' title: %s" % patch)

        # No title, description, place or person without a name where Google holds none.
        def empty_texts(value, path):
            if isinstance(value, dict):
                for key, member in value.items():
                    if key in ("title", "description", "name") and member == "":
                        yield path + "/" + key
                    else:
                        yield from empty_texts(member, path + "/" + key)
        for event in stored.values():
            empty = list(empty_texts(event, ""))
            check(not empty, "%s holds no empty text: %s" % (event.get("uid"), empty))

        # 2. A second run creates nothing.
        before = sorted(stored)
        check("ok" in driver.call("migration_catalog", pair), "catalog read again")
        second = driver.call("migration_start", dict(pair, selections=selections))
        if check("ok" in second, "second run started: %s" % second):
            driver, view, _ = run_to_end(args.driver, driver, profile, env, second["ok"]["id"])
            check(view.get("state") == "completed", "the second run completed: %s" % view)
            check(sorted(calendars.control("events")["events"]) == before,
                  "the second run created nothing")

        # 3. One Calendar request a second: the run waits, then completes.
        google.scenario(calendar_rate={"per_second": 1, "status": 429, "retry_after": 1})
        check("ok" in driver.call("migration_catalog", pair), "catalog read under the limit")
        third = driver.call("migration_start", dict(pair, selections=selections))
        if check("ok" in third, "third run started: %s" % third):
            started = time.monotonic()
            driver, view, seen = run_to_end(args.driver, driver, profile, env, third["ok"]["id"])
            check(view.get("state") == "completed", "the throttled run completed: %s" % view)
            check("waiting" in seen, "the throttled run showed waiting: %s" % sorted(
                s for s in seen if s))
            check(time.monotonic() - started < 120, "the throttled run took under two minutes")
            check(sorted(calendars.control("events")["events"]) == before,
                  "the throttled run created nothing")
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
        for fixture in (identity, google, calendars):
            fixture.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
