"""Messages whose folders change at the source while their import is in doubt, migrated from a
JMAP account into the Tarvexo destination through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_jmap_moves_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

The source is Cyrus user HEIDI over JMAP: "Projects" with four messages and "Done", empty,
both selected. The destination is Cyrus user IVAN behind jmap_recorder.py. The first
Email/import reaches Cyrus; before its answer gets back, the user moves Plans 1 and 3 from
Projects to Done and files Plans 2 and 4 in Done as well (JMAP keeps their ids), so that whichever
message that import carried changed while it was in doubt, and the driver is killed.
Started again on the same profile, the run must complete with nothing failed and every message
imported once in all (the first import's copies are found where it sent them, not sent again);
jmap_check.py alone must then find at the destination every message once, byte for byte, in the
folders the source holds it in, plus "Keep" for each copy the user filed there at the
destination while the driver was stopped (the copies that follow the source keep that filing).
A second run of the same folders on the same profile finds every message already present,
imports nothing and leaves the destination as it was.
"""

import base64
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, run_main, check, into_cyrus_args, write_trust  # noqa: E402
from driver_pop3_test import Driver, add_account, settings, note, TERMINAL  # noqa: E402
from jmap_recorder import Fault, JmapRecorder, tally  # noqa: E402

MESSAGES = 4
# At the first import, the odd plans move from Projects to Done, the even ones are filed in Done
# as well.
MOVED = (1, 3)
FILED = (2, 4)


def plan(n):
    return ("From: Heidi <heidi@example.test>\r\nTo: Team <team@example.test>\r\n"
            "Subject: Plan %d for the spring\r\nMessage-ID: <plan-%d@moves.example.test>\r\n"
            "Date: Tue, 03 Feb 2026 09:0%d:00 +0000\r\n\r\nStep %d of the plan.\r\n" %
            (n, n, n, n)).encode()


class Source:
    """A Cyrus user over JMAP (HEIDI unless named), written to on its own (standard library
    only)."""

    def __init__(self, cyrus, who="HEIDI"):
        self.context = ssl.create_default_context(cafile=cyrus["CA_FILE"])
        token = "%s:%s" % (cyrus[who + "_USER"], cyrus[who + "_PASS"])
        self.auth = "Basic " + base64.b64encode(token.encode()).decode()
        url = cyrus["JMAP_SESSION_URL"]
        session = json.loads(self._request(url))
        self.api = urllib.parse.urljoin(url, session["apiUrl"])
        self.upload = urllib.parse.urljoin(url, session["uploadUrl"])
        self.account = session["primaryAccounts"]["urn:ietf:params:jmap:mail"]

    def _request(self, url, body=None, content_type="application/json"):
        request = urllib.request.Request(url, data=body,
                                         method="POST" if body is not None else "GET")
        request.add_header("Authorization", self.auth)
        if body is not None:
            request.add_header("Content-Type", content_type)
        with urllib.request.urlopen(request, context=self.context, timeout=60) as answer:
            return answer.read()

    def call(self, name, arguments):
        arguments = dict(arguments, accountId=self.account)
        body = json.dumps({"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
                           "methodCalls": [[name, arguments, "0"]]}).encode()
        answer = json.loads(self._request(self.api, body))["methodResponses"][0]
        if answer[0] != name:
            raise RuntimeError("%s: %s" % (name, answer))
        return answer[1]

    def create_mailbox(self, name):
        made = self.call("Mailbox/set", {"create": {"m": {"name": name, "parentId": None}}})
        if "m" not in (made.get("created") or {}):
            raise RuntimeError("Mailbox/set %s: %s" % (name, made))
        return made["created"]["m"]["id"]

    def add(self, raw, mailbox, received_at):
        url = self.upload.replace("{accountId}", self.account)
        blob = json.loads(self._request(url, raw, "message/rfc822"))["blobId"]
        made = self.call("Email/import", {"emails": {"e": {
            "blobId": blob, "mailboxIds": {mailbox: True}, "keywords": {"$seen": True},
            "receivedAt": received_at}}})
        if "e" not in (made.get("created") or {}):
            raise RuntimeError("Email/import: %s" % made)
        return made["created"]["e"]["id"]

    def refile(self, email, mailboxes):
        changed = self.call("Email/set", {"update": {
            email: {"mailboxIds": {m: True for m in mailboxes}}}})
        if email not in (changed.get("updated") or {}):
            raise RuntimeError("Email/set: %s" % changed)

    def file_all_in(self, mailbox):
        """Files every Email in `mailbox` as well, as a user would; answers the numbers of the
        plans filed."""
        ids = self.call("Email/query", {})["ids"]
        emails = self.call("Email/get", {"ids": ids, "properties": ["messageId"]})["list"]
        changed = self.call("Email/set", {"update": {
            e["id"]: {"mailboxIds/" + mailbox: True} for e in emails}})
        if set(changed.get("updated") or {}) != set(ids):
            raise RuntimeError("Email/set: %s" % changed)
        return {int(e["messageId"][0].split("@")[0][len("plan-"):]) for e in emails}


def jmap_check(args, cyrus, who, verb):
    out = subprocess.run([sys.executable, "-I", "-B", args.jmap_check, "--session-url",
                          cyrus["JMAP_SESSION_URL"], "--user", cyrus[who + "_USER"],
                          "--password", cyrus[who + "_PASS"], "--cafile", cyrus["CA_FILE"], verb],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("jmap_check %s: %s" % (verb, out.stderr))
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def first_import(entry, proxy):
    return bool(entry["imports"])


def seed(args, cyrus):
    """Projects with the plans, Done empty; answers the source, its mailboxes and ids, and the
    plans by the SHA-256 of their bytes."""
    jmap_check(args, cyrus, "HEIDI", "wipe")
    source = Source(cyrus)
    boxes = {"Projects": source.create_mailbox("Projects"), "Done": source.create_mailbox("Done")}
    ids, digests = {}, {}
    for n in range(1, MESSAGES + 1):
        ids[n] = source.add(plan(n), boxes["Projects"], "2026-02-03T09:0%d:00Z" % n)
        digests[hashlib.sha256(plan(n)).hexdigest()] = n
    return source, boxes, ids, digests


def check_destination(args, cyrus, digests, filed, what):
    held = {}
    for email in jmap_check(args, cyrus, "IVAN", "emails"):
        held.setdefault(digests.get(email["sha256"]), []).append(sorted(email["mailboxes"]))
    wanted = {n: [sorted((["Done"] if n in MOVED else ["Done", "Projects"]) +
                         (["Keep"] if n in filed else []))]
              for n in range(1, MESSAGES + 1)}
    check(held == wanted, "%s: every message once, in the folders that hold it at the source: %s"
          % (what, {n: held.get(n) for n in sorted(held, key=str)}))


class Session:
    """The driver on one profile; started again when the proxy's hook killed it."""

    def __init__(self, args, env, proxy):
        self.args, self.env, self.proxy = args, env, proxy
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=args.work)
        self.driver = Driver(args.driver, self.profile, env)

    def run(self, pair, names, fault, what):
        """One run of the folders to its end; answers its counts and the proxy's log of it."""
        catalog = self.driver.call("migration_catalog", pair).get("ok", {})
        keys = [c["key"] for c in catalog.get("collections", []) if c.get("name") in names]
        if not check(len(keys) == len(names), "%s: the folders are offered: %s" %
                     (what, catalog)):
            return {}, []
        since = self.proxy.mark()
        started = self.driver.call("migration_start", dict(pair, selections=[
            {"key": key, "target": None} for key in keys]))
        if not check("ok" in started, "%s: started: %s" % (what, started)):
            return {}, []
        run = started["ok"]["id"]
        view = {}
        deadline = time.monotonic() + 300
        while view.get("state") not in TERMINAL and time.monotonic() < deadline:
            try:
                view = self.driver.call("migration_status", {"id": run}).get("ok", {})
            except (RuntimeError, OSError, ValueError):
                # the hook killed the driver: the same profile again, and the run goes on
                if not (fault and fault.fired.wait(30)):
                    raise
                self.driver.proc.wait(timeout=30)
                self.proxy.next_generation()
                note("%s: driver killed at its first import; started again" % what)
                self.driver = Driver(self.args.driver, self.profile, self.env)
                continue
            time.sleep(0.2)
        report = self.driver.call("migration_report", {"id": run}).get("ok", {})
        entries = self.proxy.entries(since)
        with open(os.path.join(self.args.work, what.replace(" ", "-") + ".json"), "w") as log:
            json.dump(entries, log, indent=0)
        check(view.get("state") == "completed" and not report.get("failures"),
              "%s: the run completes with nothing failed: %s %s" %
              (what, view.get("state"), report.get("failures")))
        return report.get("run", {}).get("counts", {}), entries


def main():
    args, cyrus, args.work = into_cyrus_args()
    trust = write_trust(os.path.join(args.work, "trust.pem"), cyrus["CA_FILE"])
    env = dict(os.environ, SSL_CERT_FILE=trust)
    tls = os.path.dirname(cyrus["CA_FILE"])
    proxy = JmapRecorder(cyrus["JMAP_SESSION_URL"], cyrus["CA_FILE"],
                         os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"))
    session = None
    try:
        jmap_check(args, cyrus, "IVAN", "wipe")
        destination = Source(cyrus, "IVAN")
        keep = destination.create_mailbox("Keep")
        filed = set()
        source, boxes, ids, digests = seed(args, cyrus)
        session = Session(args, env, proxy)
        target = add_account(session.driver, settings("Tarvexo", "ivan@example.test",
                                                      {"jmap_session_url": proxy.session_url}),
                             cyrus["IVAN_USER"], cyrus["IVAN_PASS"], True)
        origin = add_account(session.driver, settings(
            "Tarvexo", "heidi@example.test", {"jmap_session_url": cyrus["JMAP_SESSION_URL"]}),
            cyrus["HEIDI_USER"], cyrus["HEIDI_PASS"], False)
        if not (target and origin):
            return
        pair = {"source": origin["id"], "target": target["id"]}

        note("run 1: the source changes at the first import, and the driver is killed")

        def at_first_import():
            for n in MOVED:
                source.refile(ids[n], [boxes["Done"]])
            for n in FILED:
                source.refile(ids[n], [boxes["Projects"], boxes["Done"]])
            session.driver.kill()
            # while it is stopped, the user files what arrived in a folder of their own
            filed.update(destination.file_all_in(keep))

        fault = proxy.arm(Fault(first_import, "kill", at_first_import))
        counts, entries = session.run(pair, list(boxes), fault, "run 1")
        check(fault.fired.is_set(), "run 1: the driver was killed at the first import")
        check(counts.get("verified") == MESSAGES and counts.get("total") == MESSAGES,
              "run 1: every message verified: %s" % counts)
        imported = sum(tally(entries)["imports"])
        check(imported == MESSAGES, "run 1: each message imported once in all, the first "
              "import's copies found where it sent them: %d imported" % imported)
        check(filed, "run 1: the user filed the copies that had arrived: %s" % sorted(filed))
        check_destination(args, cyrus, digests, filed, "run 1")

        note("run 2: the same folders again on the same profile")
        proxy.arm(None)
        counts, entries = session.run(pair, list(boxes), None, "run 2")
        check(counts.get("already_present") == MESSAGES and counts.get("verified") == MESSAGES,
              "run 2: every message already present: %s" % counts)
        check(not tally(entries)["imports"], "run 2: nothing imported: %s" %
              tally(entries)["imports"])
        check_destination(args, cyrus, digests, filed, "run 2")
    finally:
        proxy.arm(None)
        if session:
            session.driver.close()
        proxy.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(args.work, ignore_errors=True)  # kept for a look when something failed


if __name__ == "__main__":
    run_main(main)
