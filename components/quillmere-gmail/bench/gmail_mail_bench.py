"""Gmail mail into Cyrus: the whole program (the command driver) beside a bare loop.

Run by hand, inside scripts/with-keyring.sh, with the Cyrus peer running and a Release build:
  python3 -I -B gmail_mail_bench.py --driver PATH --fixtures DIR --google DIR --peers DIR
      [--small N] [--large N] [--paced-small N] [--paced-large N] [--work DIR]

The scripted Google service (google_fixture.py) holds N small (about 1.5 KiB, INBOX) and N large
(about 100 KiB, label "Large") generated messages. Two rounds, each on a fresh fixture log
and a fresh driver profile signed in through the identity fixture and the browser stand-in:
  paced    the program's pacing (25 ms a quota unit); the bare loop paces itself the same way;
  unpaced  the driver started with QUILLMERE_GOOGLE_GMAIL_PACING=off (its pacer's waits end at
           once) and the fixture's per-minute quota out of reach; the bare loop does not pace.
In each round the bare loop reads as the engine does (inventory pages, a metadata and a raw read
per message, over one kept-alive connection), uploads and imports into Cyrus user OLGA, reads
the copy back (its record, then its bytes) and compares SHA-256, twice as the program does (the
import's own check and the verification); the destination is emptied and the driver then migrates the
same two folders. Prints messages per second, Gmail calls and quota units per minute (mean, and
the largest in any 60 s) from the fixture's log, the time the bare loop spent in its pacer and the
engine's floor of reserved spacing, and the ratio engine / bare of each round.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import ssl
import sys
import tempfile
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peer"))
from driver_gmail_mail_test import CLIENT_ID, READ_ONLY, Google  # noqa: E402
from driver_accounts_test import make_ca, read_env, write_trust  # noqa: E402
from driver_microsoft_test import control, start_fixture  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, Jmap, wait_until  # noqa: E402

EMAIL = "olga@example.net"
# A label name that is an IMAP atom: it also becomes a keyword of its messages.
LARGE_LABEL = {"id": "Label_1", "name": "Large"}
FOLDERS = {"INBOX": "Inbox", LARGE_LABEL["id"]: LARGE_LABEL["name"]}
UNIT_SPACING = 0.025  # seconds a quota unit reserves, as the program's pacer
OUTSIDE_TRASH_AND_SPAM = "-in:trash -in:spam"
INVENTORY_PAGE = 200
METADATA_HEADERS = ["From", "Reply-To", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID",
                    "In-Reply-To", "References", "Content-Type", "Content-Disposition"]
# The program's own costs of the calls both sides make (its pacer's table); the fixture charges
# Google's published ones, a quarter of these for a message read.
LIST_UNITS, GET_UNITS = 5, 20


def seed(small, large):
    messages = []
    for n in range(small + large):
        big = n >= small
        ident = ("l%04d" if big else "s%04d") % n
        messages.append({"id": ident, "threadId": ident,
                         "labelIds": [LARGE_LABEL["id"]] if big else ["INBOX"],
                         "internalDate": str(1764583200000 + n * 1000 + 737),
                         "eml_size": 102400 if big else 1500})
    return messages


def scenario(messages, paced):
    value = {"email": EMAIL, "labels": [LARGE_LABEL], "messages": messages,
             "scopes": READ_ONLY}
    if not paced:
        value["quota_per_minute"] = 10 ** 9
    return value


class Pacer:
    """The program's rule: a call starts no sooner than the previous call's cost allows."""

    def __init__(self, on):
        self.on, self.next_at, self.waited = on, time.monotonic(), 0.0

    def pace(self, units):
        if not self.on:
            return
        now = time.monotonic()
        if self.next_at > now:
            time.sleep(self.next_at - now)
            self.waited += self.next_at - now
        self.next_at = time.monotonic() + units * UNIT_SPACING


class Https:
    """One kept-alive connection, opened again when the server has closed it."""

    def __init__(self, origin, context, headers):
        parts = urllib.parse.urlsplit(origin)
        self.netloc, self.context, self.headers = parts.netloc, context, headers
        self.conn = None

    def request(self, method, target, body=None, extra=None):
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection(self.netloc, timeout=120,
                                                        context=self.context)
            try:
                self.conn.request(method, target, body=body, headers=dict(self.headers,
                                                                          **(extra or {})))
                answer = self.conn.getresponse()
                data = answer.read()
            except (http.client.RemoteDisconnected, ConnectionError, BrokenPipeError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
                continue
            if answer.status >= 300:
                raise RuntimeError("%s %s: %d %s" % (method, target, answer.status, data[:300]))
            return data


class Destination:
    def __init__(self, cyrus):
        auth = "Basic " + base64.b64encode(
            ("%s:%s" % (cyrus["OLGA_USER"], cyrus["OLGA_PASS"])).encode()).decode()
        session_url = cyrus["JMAP_SESSION_URL"]
        self.http = Https(session_url, ssl.create_default_context(cafile=cyrus["CA_FILE"]),
                          {"Authorization": auth})
        session = json.loads(self.http.request("GET", urllib.parse.urlsplit(session_url).path))
        self.account = session["primaryAccounts"]["urn:ietf:params:jmap:mail"]
        self.api = self.path_of(urllib.parse.urljoin(session_url, session["apiUrl"]))
        self.upload = self.path_of(urllib.parse.urljoin(session_url, session["uploadUrl"]))
        self.download = self.path_of(urllib.parse.urljoin(session_url, session["downloadUrl"]))

    @staticmethod
    def path_of(url):
        parts = urllib.parse.urlsplit(url)
        return parts.path + ("?" + parts.query if parts.query else "")

    def call(self, name, args):
        body = json.dumps({"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
                           "methodCalls": [[name, dict(args, accountId=self.account), "c"]]})
        answer = json.loads(self.http.request("POST", self.api, body.encode(),
                                              {"Content-Type": "application/json"}))
        return answer["methodResponses"][0][1]

    def store(self, raw, mailbox, received):
        target = self.upload.replace("{accountId}", urllib.parse.quote(self.account, safe=""))
        blob = json.loads(self.http.request("POST", target, raw, {
            "Content-Type": "message/rfc822"}))["blobId"]
        imported = self.call("Email/import", {"emails": {"e": {
            "blobId": blob, "mailboxIds": {mailbox: True}, "keywords": {"$seen": True},
            "receivedAt": received}}})
        if "e" not in imported.get("created", {}):
            raise RuntimeError("Email/import: %s" % imported)
        return imported["created"]["e"]["id"]

    def read_back(self, email_id):
        """The stored message's record, then its bytes, as the program reads a copy back."""
        found = self.call("Email/get", {"ids": [email_id], "properties": [
            "blobId", "size", "mailboxIds", "keywords", "receivedAt"]})["list"]
        if len(found) != 1:
            raise RuntimeError("Email/get: %s not found" % email_id)
        blob = found[0]["blobId"]
        target = self.download
        for key, value in (("accountId", self.account), ("blobId", blob),
                           ("type", "application/octet-stream"), ("name", "m.eml")):
            target = target.replace("{%s}" % key, urllib.parse.quote(value, safe=""))
        return self.http.request("GET", target)


def bare_loop(google_origin, context, destination, paced):
    google = Https(google_origin, context, {"Authorization": "Bearer bench-" + uuid.uuid4().hex})
    pacer = Pacer(paced)
    base = "/gmail/v1/users/me/messages"

    def gmail(target, units):
        pacer.pace(units)
        return json.loads(google.request("GET", target))

    boxes = {}
    for label, name in FOLDERS.items():
        made = destination.call("Mailbox/set", {"create": {"b": {"name": "Bare " + name}}})
        boxes[label] = made["created"]["b"]["id"]
    count = 0
    started, cpu = time.monotonic(), time.process_time()
    for label in FOLDERS:
        token = None
        while True:
            query = [("maxResults", str(INVENTORY_PAGE)), ("includeSpamTrash", "true"),
                     ("labelIds", label), ("q", OUTSIDE_TRASH_AND_SPAM)]
            if token:
                query.append(("pageToken", token))
            page = gmail(base + "?" + urllib.parse.urlencode(query), LIST_UNITS)
            for entry in page.get("messages", []):
                target = base + "/" + urllib.parse.quote(entry["id"], safe="")
                metadata = gmail(target + "?" + urllib.parse.urlencode(
                    [("format", "metadata")] + [("metadataHeaders", h)
                                                for h in METADATA_HEADERS]), GET_UNITS)
                resource = gmail(target + "?format=raw", GET_UNITS)
                raw = base64.urlsafe_b64decode(resource["raw"] + "=" * (-len(resource["raw"]) % 4))
                digest = hashlib.sha256(raw).hexdigest()
                received = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(
                    int(metadata["internalDate"]) // 1000))
                stored = destination.store(raw, boxes[label], received)
                # Twice, as the program does: the import's own check of the stored bytes, then
                # the verification of the copy.
                for _ in range(2):
                    back = destination.read_back(stored)
                    if hashlib.sha256(back).hexdigest() != digest:
                        raise RuntimeError("bare loop: %s came back changed" % entry["id"])
                count += 1
            token = page.get("nextPageToken")
            if not token:
                break
    return count, time.monotonic() - started, pacer.waited, time.process_time() - cpu


def reserved_units(target):
    """The program's own cost of a Gmail read (its pacer's table), for the calls of a run."""
    segments = urllib.parse.urlsplit(target).path[len("/gmail/v1/users/me/"):].split("/")
    if segments[0] in ("profile", "labels"):
        return 1
    if segments == ["messages"]:
        return LIST_UNITS
    return GET_UNITS if segments[0] == "messages" else 0


def gmail_tally(log, since):
    """Gmail calls, the units Google charges for them (the fixture's tally), the largest such sum
    in any 60 s, and the units the program's pacer reserves for them."""
    calls = [(r["t"], r["units"], reserved_units(r["target"])) for r in log
             if r["t"] >= since and r["target"].startswith("/gmail/")]
    peak, low, window = 0, 0, 0
    for t, u, _ in calls:
        window += u
        while calls[low][0] < t - 60:
            window -= calls[low][1]
            low += 1
        peak = max(peak, window)
    return {"calls": len(calls), "units": sum(c[1] for c in calls), "peak": peak,
            "reserved": sum(c[2] for c in calls)}


def describe(what, count, seconds, tally, extra):
    print("  %-6s %5d messages in %7.1f s: %6.2f messages/s; %d Gmail calls, %d units charged, "
          "%.0f units/min (largest in 60 s: %d), %d units paced for; %s" % (
              what, count, seconds, count / seconds, tally["calls"], tally["units"],
              tally["units"] * 60 / seconds, tally["peak"], tally["reserved"], extra),
          flush=True)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def engine_run(args, work, cyrus, trust, identity_origin, google_origin, context, paced):
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    opener = os.path.join(work, "opener")
    env = dict(os.environ, SSL_CERT_FILE=trust, QUILLMERE_BROWSER_OPENER=opener,
               QUILLMERE_GOOGLE_DESKTOP_CLIENT=json.dumps(
                   {"installed": {"client_id": CLIENT_ID, "client_secret": "GOCSPX-run"}}))
    for setting in ("ACCOUNTS", "OAUTH", "OPENID"):
        env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = identity_origin
    for setting in ("GMAIL", "CALENDAR", "PEOPLE", "TASKS"):
        env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = google_origin
    env.pop("QUILLMERE_GOOGLE_GMAIL_PACING", None)
    if not paced:
        env["QUILLMERE_GOOGLE_GMAIL_PACING"] = "off"
    control(context, identity_origin + "/_scenario", json.dumps({
        "user": {"sub": "1047293847561029" + str(random.randint(10000, 99999)),
                 "email": EMAIL, "email_verified": True},
        "token": {"token_type": "Bearer", "expires_in": 3599, "scope": " ".join(READ_ONLY),
                  "refresh_token": "1//rt-" + uuid.uuid4().hex}}))
    driver = Driver(args.driver, profile, env)
    try:
        target = driver.call("account_add", {
            "settings": {"kind": "Tarvexo", "email": "olga@example.test",
                         "display_name": "Olga", "colour": "#3366cc", "sync_window": "All",
                         "endpoints": {"jmap_session_url": cyrus["JMAP_SESSION_URL"]}},
            "destination": True, "attemptId": "attempt-" + uuid.uuid4().hex,
            "credentials": {"Password": {"username": cyrus["OLGA_USER"],
                                         "password": cyrus["OLGA_PASS"]}}}, timeout=120)
        source = driver.call("account_google", {"id": None, "email": EMAIL}, timeout=120)
        if "ok" not in target or source.get("ok", {}).get("kind") != "Gmail":
            raise RuntimeError("accounts: %s %s" % (target, source))
        pair = {"source": source["ok"]["id"], "target": target["ok"]["id"]}
        catalog = driver.call("migration_catalog", pair, timeout=300)
        keys = [c["key"] for c in catalog.get("ok", {}).get("collections", [])
                if c.get("kind") == "mail" and c["key"].split(":", 1)[1] in FOLDERS]
        if len(keys) != len(FOLDERS):
            raise RuntimeError("catalog: %s" % catalog)
        started = time.monotonic()
        run = driver.call("migration_start", dict(pair, selections=[
            {"key": key, "target": None} for key in keys]), timeout=300)
        if "ok" not in run:
            raise RuntimeError("migration_start: %s" % run)
        view = wait_until(driver, run["ok"]["id"], lambda v: v.get("state") in TERMINAL, 7200)
        return view, started, time.monotonic() - started, cpu_seconds(driver.proc.pid)
    finally:
        driver.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixtures", required=True, help="quillmere-core's tests/fixture")
    parser.add_argument("--google", required=True, help="quillmere-gmail's tests/fixture")
    parser.add_argument("--peers", required=True)
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--large", type=int, default=200)
    parser.add_argument("--paced-small", type=int, help="the paced round's (default --small)")
    parser.add_argument("--paced-large", type=int, help="the paced round's (default --large)")
    parser.add_argument("--work", default=tempfile.gettempdir())
    args = parser.parse_args()
    # The browser stand-in is started by the driver, from a directory of its own.
    args.fixtures = os.path.abspath(args.fixtures)
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="gmail-bench-", dir=args.work)
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), ca, cyrus["CA_FILE"])
    with open(os.path.join(work, "opener"), "w") as f:
        f.write("#!/bin/sh\nexec /usr/bin/python3 -I -B '%s/browser_standin.py' --ca '%s' "
                "--choice allow --answer-file '%s/answer' \"$@\"\n" % (args.fixtures, ca, work))
    os.chmod(os.path.join(work, "opener"), 0o700)
    context = ssl.create_default_context(cafile=ca)
    identity, identity_origin = start_fixture(os.path.join(args.fixtures, "identity_fixture.py"),
                                              work, "identity", cert, key)
    google_proc, google_origin = start_fixture(os.path.join(args.google, "google_fixture.py"),
                                               work, "google", cert, key)
    google = Google(google_origin, context)
    jmap = Jmap(cyrus, cyrus["OLGA_USER"], cyrus["OLGA_PASS"])
    rounds = [("paced", True, args.small if args.paced_small is None else args.paced_small,
               args.large if args.paced_large is None else args.paced_large),
              ("unpaced", False, args.small, args.large)]
    try:
        for name, paced, small, large in rounds:
            messages = seed(small, large)
            total = small + large
            print("%s: %d small (1,500 bytes) and %d large (102,400 bytes) messages" % (
                name, small, large), flush=True)
            jmap.wipe()
            google.scenario(scenario(messages, paced))
            since = time.monotonic()
            bare, bare_seconds, waited, bare_cpu = bare_loop(google_origin, context,
                                                             Destination(cyrus), paced)
            if bare != total:
                raise RuntimeError("the bare loop moved %d of %d" % (bare, total))
            describe("bare", bare, bare_seconds, gmail_tally(google.log(), since),
                     "in its pacer %.1f s (%.0f%%), CPU %.1f s" % (
                         waited, 100 * waited / bare_seconds, bare_cpu))
            jmap.wipe()

            google.scenario(scenario(messages, paced))
            view, started, seconds, cpu = engine_run(args, work, cyrus, trust, identity_origin,
                                                     google_origin, context, paced)
            counts = view.get("counts", {})
            if view.get("state") != "completed" or counts.get("verified") != total:
                raise RuntimeError("the run ended %s: %s" % (view.get("state"), counts))
            tally = gmail_tally(google.log(), started)
            spacing = tally["reserved"] * UNIT_SPACING if paced else 0.0
            describe("engine", total, seconds, tally,
                     "its pacer's floor %.1f s (%.0f%%), driver CPU %.1f s" % (
                         spacing, 100 * spacing / seconds, cpu))
            print("  ratio engine / bare: %.3f" % (bare_seconds / seconds), flush=True)
            jmap.wipe()
    finally:
        for proc in (identity, google_proc):
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
