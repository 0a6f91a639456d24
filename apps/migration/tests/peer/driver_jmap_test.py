"""A JMAP mailbox migrated into the Tarvexo destination through the command driver, while the
destination stores each message and then drops its answer.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_jmap_test.py --driver PATH --fixture PATH --work DIR [--messages N]

Source and destination are two scripted JMAP servers (jmap_fixture.py, each on its own origin).
The destination never deduplicates (a repeated import is stored again) and closes the connection
without an answer after it stored the first import of every message, so only the provider's own
search by fingerprint keeps a message from arriving twice. The run must end with every item
verified and every source message exactly once in the destination. A second run of the same
mailbox on the same profile then finds every message already present and imports nothing. A
third destination refuses the password once during its run: the run asks for a sign-in, and a
resume without a new password reaches the server and copies every message.
"""

import argparse
import hashlib
import json
import os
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
from driver_pop3_test import Driver, add_account, settings, wait_until, note  # noqa: E402

SOURCE = "source"
DESTINATION = "nodedupe-faultall-lostimport"
REFUSES_ONCE = "signoutonce"


class Fixture:
    def __init__(self, path, work, name, cert, key, cafile):
        self.work = os.path.join(work, name)
        os.makedirs(self.work)
        port_file = os.path.join(self.work, "port")
        self.log = open(os.path.join(self.work, "server.log"), "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-I", "-B", path, "--cert", cert, "--key",
                                      key, "--port-file", port_file], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the JMAP fixture did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.base = "https://127.0.0.1:%d" % int(f.read().split()[0])
        self.tls = ssl.create_default_context(cafile=cafile)

    def url(self, scenario, what):
        return "%s/%s/%s" % (self.base, scenario, what)

    def request(self, url, body=None, content_type="application/json"):
        req = urllib.request.Request(url, data=body, method="POST" if body is not None else "GET")
        req.add_header("Authorization", "Basic dGVzdDp0ZXN0")
        if body is not None:
            req.add_header("Content-Type", content_type)
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as answer:
            return answer.read()

    def seed(self, scenario, raw):
        blob = json.loads(self.request(self.url(scenario, "upload/acc/"), raw, "message/rfc822"))
        call = {"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
                "methodCalls": [["Email/import", {"accountId": "acc", "emails": {"m": {
                    "blobId": blob["blobId"], "mailboxIds": {"inbox": True},
                    "keywords": {"$seen": True}, "receivedAt": "2025-02-03T04:05:06Z"}}}, "0"]]}
        answer = json.loads(self.request(self.url(scenario, "api"), json.dumps(call).encode()))
        return "m" in (answer["methodResponses"][0][1].get("created") or {})

    def requests(self, scenario):
        return int(self.request(self.url(scenario, "requests")).decode())

    def digests(self, scenario):
        return self.request(self.url(scenario, "digests")).decode().split()

    def imported(self, scenario):
        return int(self.request(self.url(scenario, "imported")).decode())

    def method_log(self, scenario):
        return self.request(self.url(scenario, "log")).decode().split("\n")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def message(n):
    return ("From: Sender <sender@example.test>\r\nTo: judy@example.test\r\n"
            "Subject: note %d\r\nMessage-ID: <note-%d@jmap-run.test>\r\n"
            "Date: Mon, 3 Feb 2025 04:05:06 +0000\r\n\r\nBody of note %d.\r\n" % (n, n, n)).encode()


def without_bus(path, profile, env, run):
    """The driver outside any D-Bus session, so without a Secret Service: it answers, shows the
    missing keychain as the run's reason, and ends cleanly when its input ends."""
    env = {k: v for k, v in env.items() if not k.startswith("DBUS_")}
    proc = subprocess.Popen([path, "--profile", profile], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    lines = [json.dumps({"id": 1, "command": "migration_report", "args": {"id": run}})]
    # The run's task meets the missing keychain within the scanner's first rounds.
    lines += [json.dumps({"id": 2 + n, "command": "migration_status", "args": {"id": run}})
              for n in range(3)]
    answers = []
    for line in lines:
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        answers.append(json.loads(proc.stdout.readline()))
        time.sleep(2)
    proc.stdin.close()
    try:
        code = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    errors = proc.stderr.read()
    check("ok" in answers[0], "the report of the unfinished run: %s" % answers[0])
    last = answers[-1].get("ok", {})
    check(last.get("state") in ("waiting", "auth_required") and
          "keyring" in (last.get("detail") or ""),
          "the run says the keychain is missing: %s" % last)
    check(code == 0 and "terminate" not in errors,
          "the driver ends cleanly without a session bus: exit %s, %s" % (code, errors.strip()))


def refused_once(args, env, work, source, destination, origin, inbox, expected):
    """A destination that refuses the password once (401) during the run: the run asks for a
    sign-in, the user resumes without a new password, and that attempt reaches the server and
    copies every message."""
    note("a destination that refuses the password once, then a resume")
    driver = Driver(args.driver, os.path.join(work, "profile"), env)
    try:
        target = add_account(driver, settings("Tarvexo", "kate@example.test", {
            "jmap_session_url": destination.url(REFUSES_ONCE, "session")}), "kate",
            "kate-pass", True)
        if not target:
            return
        pair = {"source": origin, "target": target["id"]}
        catalog = driver.call("migration_catalog", pair)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        destination.request(destination.url(REFUSES_ONCE, "refuse"))
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": inbox, "target": None}]))
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        view = wait_until(driver, run, lambda v: v.get("state") == "auth_required", 120)
        check(view.get("state") == "auth_required", "the refusal asks for a sign-in: %s" % view)
        before = destination.requests(REFUSES_ONCE)
        resumed = driver.call("migration_control", {"id": run, "action": "resume"})
        check("ok" in resumed, "resumed: %s" % resumed)
        view = wait_until(driver, run, lambda v: v.get("state") == "completed", 300)
        counts = view.get("counts", {})
        check(view.get("state") == "completed" and counts.get("verified") == len(expected) and
              counts.get("failed") == 0, "the resumed run completed: %s" % view)
        check(destination.requests(REFUSES_ONCE) > before,
              "the resume reached the server: %d requests before it, %d after" %
              (before, destination.requests(REFUSES_ONCE)))
        check(sorted(destination.digests(REFUSES_ONCE)) == sorted(expected),
              "every message once in the destination that refused once")
    finally:
        driver.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--messages", type=int, default=20)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    cafile, cert, key = make_ca(work)
    source = Fixture(args.fixture, work, "source", cert, key, cafile)
    destination = Fixture(args.fixture, work, "destination", cert, key, cafile)
    try:
        expected = []
        for n in range(args.messages):
            raw = message(n)
            check(source.seed(SOURCE, raw), "seeded message %d" % n)
            expected.append(hashlib.sha256(raw).hexdigest())
        note("seeded %d messages" % len(expected))

        env = dict(os.environ)
        env["SSL_CERT_FILE"] = cafile
        driver = Driver(args.driver, os.path.join(work, "profile"), env)
        target = add_account(driver, settings("Tarvexo", "judy@example.test", {
            "jmap_session_url": destination.url(DESTINATION, "session")}), "judy", "judy-pass",
            True)
        origin = add_account(driver, settings("Tarvexo", "old@example.test", {
            "jmap_session_url": source.url(SOURCE, "session")}), "old", "old-pass", False)
        if not (target and origin):
            return
        target, origin = target["id"], origin["id"]
        catalog = driver.call("migration_catalog", {"source": origin, "target": target})
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        inbox = [c["key"] for c in catalog["ok"]["collections"] if c["key"].endswith(":inbox")]
        if not check(len(inbox) == 1, "the source inbox: %s" % catalog["ok"]):
            return
        selections = {"source": origin, "target": target,
                      "selections": [{"key": inbox[0], "target": None}]}
        started = driver.call("migration_start", selections)
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        view = wait_until(driver, run, lambda v: v.get("state") == "completed", 300)
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        note("run ended: %s" % view.get("state"))

        counts = view.get("counts", {})
        check(view.get("state") == "completed", "the run completed: %s" % view)
        check(counts.get("total") == len(expected) and counts.get("verified") == len(expected),
              "every item verified: %s" % counts)
        check(not report.get("failures"), "no failures: %s" % report.get("failures"))
        found = destination.digests(DESTINATION)
        check(sorted(found) == sorted(expected),
              "every message once in the destination: %d held for %d sent" %
              (len(found), len(expected)))
        imports = destination.imported(DESTINATION)
        check(imports == len(expected),
              "each message imported once, its lost answer settled by a search: %d imports" %
              imports)

        # The same mailbox again on the same profile: its copies are found.
        started = driver.call("migration_start", selections)
        check("ok" in started, "second run started: %s" % started)
        view = wait_until(driver, started.get("ok", {}).get("id"),
                          lambda v: v.get("state") == "completed", 300)
        driver.close()
        counts = view.get("counts", {})
        check(view.get("state") == "completed" and counts.get("failed") == 0 and
              counts.get("verified") == len(expected) and
              counts.get("already_present") == len(expected),
              "second run: every message already present, none failed: %s" % view)
        check(destination.imported(DESTINATION) == len(expected) and
              sorted(destination.digests(DESTINATION)) == sorted(expected),
              "second run: nothing imported again")

        refused_once(args, env, work, source, destination, origin, inbox[0], expected)

        note("a third run, left unfinished, read by a driver without a session bus")
        driver = Driver(args.driver, os.path.join(work, "profile"), env)
        driver.call("migration_catalog", {"source": origin, "target": target})
        started = driver.call("migration_start", {"source": origin, "target": target,
                                                  "selections": [{"key": inbox[0],
                                                                  "target": None}]})
        driver.kill()
        if check("ok" in started, "third run started: %s" % started):
            without_bus(args.driver, os.path.join(work, "profile"), env, started["ok"]["id"])
    finally:
        source.stop()
        destination.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
