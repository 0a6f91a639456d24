"""A POP3 maildrop migrated into the Tarvexo destination through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_pop3_test.py --driver PATH --peers DIR --work DIR [--messages N] [--big-mib M]

Source: Dovecot user IVAN, whose INBOX the seeding tool fills and reads back over POP3S (the
SHA-256 of every RETR answer). Destination: Cyrus user JUDY, read on its own by JMAP here.
The driver reaches Dovecot through a TCP relay of this script, which sees each new POP3
session: the inventory opens one per page, so the relay can stop the driver, or deliver a new
message by LMTP, exactly between two pages.

1. Over POP3S, with the driver killed between the inventory pages, during the copy, and while
   the largest message is on its way; each time the driver is started again on the same profile
   and the run goes on by itself.
1b. The same maildrop again on the same profile: every message run 1 copied is already
   present, nothing else fails, nothing arrives twice.
2. Over STLS on a new profile into the emptied destination, the source added and signed in to
   again without any SMTP server, with a message delivered between two inventory pages: the page fails with Conflict, the run waits, is told to retry now, lists
   the maildrop again and ends with the new message too.
Both runs must leave the destination holding every seeded message once, byte for byte, and the
maildrop as it was.
"""

import argparse
import json
import os
import queue
import select
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, run_main, check, read_env, write_trust  # noqa: E402
from flag_churn import FlagChurn  # noqa: E402

STARTED = time.monotonic()
TERMINAL = ("completed", "completed_with_errors", "cancelled", "failed")


def note(what):
    print("%6.1f s  %s" % (time.monotonic() - STARTED, what), flush=True)


class Relay:
    """Forwards loopback TCP connections to one port. `hook(n)` runs in the accepting thread
    before the n-th connection (counted from the last arm()) is passed on. With a `rate` (bytes
    a second), what the server sends reaches the driver no faster: a slow line."""

    def __init__(self, port):
        self.upstream = port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.count = 0
        self.hook = None
        self.rate = None
        # (bytes, event): the event is set once one connection has carried that many bytes
        # from the server since it was set.
        self.watch = None
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, hook):
        with self.lock:
            self.count = 0
            self.hook = hook

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.count += 1
                n, hook = self.count, self.hook
            if hook:
                hook(n)
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream))
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pump, args=(client, server), daemon=True).start()

    def _pump(self, a, b):
        carried = 0
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [], 600)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(1 << 16)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
                    if s is not b:
                        continue
                    carried += len(data)
                    watch = self.watch
                    if watch and carried >= watch[0]:
                        watch[1].set()
                    rate = self.rate
                    if rate:
                        time.sleep(len(data) / rate)
        except OSError:
            pass
        finally:
            a.close()
            b.close()


class Jmap:
    """The destination read on its own, through tests/peers/jmap_check.py: every Email with its
    Message-ID, its mailboxes and the SHA-256 of its blob."""

    def __init__(self, env, user, password):
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                            "tests", "peers", "jmap_check.py")
        self.command = ["/usr/bin/python3", "-I", "-B", os.path.normpath(tool), "--session-url",
                        env["JMAP_SESSION_URL"], "--user", user, "--password", password,
                        "--cafile", env["CA_FILE"]]

    def _run(self, verb):
        done = subprocess.run(self.command + [verb], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("jmap_check %s: %s" % (verb, done.stderr.strip()))
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def emails(self):
        return [{"message_id": "<%s>" % e["messageId"][0] if e["messageId"] else None,
                 "sha256": e["sha256"], "mailboxes": e["mailboxes"]} for e in self._run("emails")]

    def wipe(self):
        self._run("wipe")
        return not self._run("emails")


def pop3_listing(env, user, password):
    """UIDL and size of every message, over POP3S, touching nothing."""
    context = ssl.create_default_context(cafile=env["CA_FILE"])
    sock = context.wrap_socket(socket.create_connection((env["HOST"], int(env["POP3S_PORT"])),
                                                        timeout=60),
                               server_hostname=env["TLS_NAME"])
    f = sock.makefile("rb")

    def command(text, multiline=False):
        if text:
            sock.sendall(text.encode() + b"\r\n")
        line = f.readline()
        if not line.startswith(b"+OK"):
            raise RuntimeError("POP3 %s: %r" % (text.split(" ")[0], line))
        lines = []
        while multiline:
            line = f.readline()
            if line == b".\r\n":
                break
            lines.append(line.decode().split())
        return lines

    command("")
    command("USER " + user)
    command("PASS " + password)
    sizes = dict(command("LIST", True))
    listing = sorted((uid, int(sizes[n])) for n, uid in command("UIDL", True))
    command("QUIT")
    sock.close()
    return listing


class Driver:
    def __init__(self, path, profile, env):
        self.proc = subprocess.Popen([path, "--profile", profile], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.arrived = queue.Queue()
        self.answers = {}
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.arrived.put(json.loads(line))
        self.arrived.put(None)

    def call(self, command, args, timeout=120):
        self.next_id += 1
        request_id = self.next_id
        self.proc.stdin.write(json.dumps({"id": request_id, "command": command, "args": args}) +
                              "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while request_id not in self.answers:
            answer = self.arrived.get(timeout=max(0.1, deadline - time.monotonic()))
            if answer is None:
                raise RuntimeError("the driver ended")
            self.answers[answer["id"]] = answer
        return self.answers.pop(request_id)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)

    def close(self):
        self.proc.stdin.close()
        check(self.proc.wait(timeout=60) == 0, "the driver ends cleanly")


def settings(kind, email, endpoints):
    return {"kind": kind, "email": email, "display_name": email, "colour": "#0865b9",
            "sync_window": "All", "endpoints": endpoints}


def add_account(driver, account_settings, user, password, destination):
    added = driver.call("account_add", {
        "settings": account_settings, "destination": destination,
        "attemptId": "attempt-" + uuid.uuid4().hex,
        "credentials": {"Password": {"username": user, "password": password}}})
    check("ok" in added, "account added: %s" % added)
    return added.get("ok")


def start_run(driver, source, target, before_start):
    catalog = driver.call("migration_catalog", {"source": source, "target": target})
    if not check("ok" in catalog, "catalog: %s" % catalog):
        return None
    keys = [c["key"] for c in catalog["ok"]["collections"]]
    check(len(keys) == 1, "one collection, the POP3 inbox: %s" % catalog["ok"])
    before_start()
    started = driver.call("migration_start", {"source": source, "target": target,
                                              "selections": [{"key": keys[0], "target": None}]})
    check("ok" in started, "started: %s" % started)
    return started.get("ok", {}).get("id")


def wait_until(driver, run, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        view = driver.call("migration_status", {"id": run}).get("ok", {})
        if predicate(view):
            return view
        if view.get("state") in TERMINAL:
            return view
        time.sleep(0.2)
    return driver.call("migration_status", {"id": run}).get("ok", {})


def check_destination(jmap, expected, report, what, late_ids=()):
    """Every message the destination accepted is there once with the source's bytes; every other
    is a failed item with its reason; nothing else is there. Messages of `late_ids` arrived after
    the seeding: they are expected with the bytes the destination holds."""
    found = jmap.emails()
    expected = expected + [{"sha256": e["sha256"]} for e in found if e["message_id"] in late_ids]
    by_sha = {}
    for email in found:
        by_sha.setdefault(email["sha256"], []).append(email)
    failures = report.get("failures", [])
    counts = report.get("run", {}).get("counts", {})
    check(counts.get("total") == len(expected), "%s: total %s of %d" %
          (what, counts, len(expected)))
    check(counts.get("verified", 0) + counts.get("failed", 0) == len(expected),
          "%s: every item ended: %s" % (what, counts))
    check(len(failures) == counts.get("failed"), "%s: one failure record per failed item" % what)
    check(all(f.get("reason") for f in failures), "%s: each failure has its reason" % what)
    present = [e for e in expected if e["sha256"] in by_sha]
    check(len(present) == counts.get("verified"),
          "%s: %d verified, %d there byte for byte" % (what, counts.get("verified", 0), len(present)))
    check(all(len(v) == 1 for v in by_sha.values()), "%s: no copy twice (SHA-256)" % what)
    ids = [e["message_id"] for e in found if e["message_id"]]
    check(len(ids) == len(set(ids)), "%s: no copy twice (Message-ID)" % what)
    wanted = {e["sha256"] for e in expected}
    check(all(e["sha256"] in wanted for e in found), "%s: nothing else arrived" % what)
    check(len({m for e in found for m in e["mailboxes"]}) <= 1, "%s: one target mailbox" % what)
    for f in failures:
        print("  failed item %s: %s" % (f.get("source_id"), f.get("reason")), flush=True)
    return {(e["message_id"], e["sha256"]) for e in found}


def lmtp_deliver(env, user, message_id):
    raw = ("From: late@example.test\r\nTo: %s@example.test\r\nSubject: arrived meanwhile\r\n"
           "Message-ID: %s\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nNew.\r\n"
           % (user, message_id)).encode()
    with smtplib.LMTP(env["HOST"], int(env["LMTP_PORT"])) as lmtp:
        lmtp.sendmail("late@example.test", [user], raw)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--messages", type=int, default=201)
    parser.add_argument("--big-mib", type=int, default=8)
    args = parser.parse_args()
    dovecot = read_env(os.path.join(args.peers, "dovecot", "peer.env"))
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    smtp = read_env(os.path.join(args.peers, "smtp", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    trust = write_trust(os.path.join(work, "trust.pem"), dovecot["CA_FILE"], cyrus["CA_FILE"], smtp["CA_FILE"])

    manifest = os.path.join(work, "seed.json")
    subprocess.run(["/usr/bin/python3", "-I", "-B", dovecot["SEED"], "--env",
                    os.path.join(args.peers, "dovecot", "peer.env"), "--user", "ivan",
                    "--pop3-maildrop", str(args.messages), "--big-mib", str(args.big_mib),
                    "--manifest", manifest], check=True, stdout=subprocess.DEVNULL)
    with open(manifest, encoding="utf-8") as f:
        expected = json.load(f)["pop3"]
    user, password = dovecot["IVAN_USER"], dovecot["IVAN_PASS"]
    before = pop3_listing(dovecot, user, password)
    check(sorted((e["uidl"], e["size"]) for e in expected) == before, "the seeded listing")

    note("seeded")
    jmap = Jmap(cyrus, cyrus["JUDY_USER"], cyrus["JUDY_PASS"])
    check(jmap.wipe(), "the destination starts empty")

    env = dict(os.environ)
    env["SSL_CERT_FILE"] = trust
    smtp_url = "smtps://127.0.0.1:%s" % smtp["SUBMISSIONS_PORT"]
    destination = settings("Tarvexo", "judy@example.test",
                           {"jmap_session_url": cyrus["JMAP_SESSION_URL"]})

    note("destination emptied")
    # ---- 1: POP3S, killed and started again three times ----
    relay = Relay(int(dovecot["POP3S_PORT"]))
    profile = os.path.join(work, "profile-pop3s")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, cyrus["JUDY_USER"], cyrus["JUDY_PASS"], True)
    source = add_account(driver, settings("Pop3", "ivan@example.test", {
        "pop3_url": "pop3s://127.0.0.1:%d" % relay.port, "smtp_url": smtp_url}),
        user, password, False)
    if not (target and source):
        driver.close()
        return
    target, source = target["id"], source["id"]

    killed = threading.Event()

    def kill_at_second_page(n):
        if n == 2:  # the first page is read, the second not yet asked for
            driver.kill()
            killed.set()

    run = start_run(driver, source, target, lambda: relay.arm(kill_at_second_page))
    # An IMAP client changes flags in the maildrop while the run reads it over POP3.
    churn = FlagChurn(dovecot["HOST"], int(dovecot["IMAPS_PORT"]), dovecot["CA_FILE"], user,
                      password, ["INBOX"])
    check(killed.wait(120), "the driver was stopped between two inventory pages")
    note("stopped between two pages")
    total = len(expected)

    # Started again, the run goes on by itself: the pages of one inventory step are stored
    # together, so held at its first session it has none of the pages read before the kill.
    held = threading.Event()
    relay.arm(lambda n: held.wait(60) if n == 1 else None)
    driver = Driver(args.driver, profile, env)
    view = driver.call("migration_status", {"id": run}).get("ok", {})
    check(view.get("counts", {}).get("total") == 0, "no page stored: %s" % view.get("counts"))
    held.set()
    relay.arm(None)
    driver.kill()

    def progress(view):
        c = view.get("counts", {})
        return c.get("verified", 0) + c.get("failed", 0)

    # During the copy, then while the largest message (the last unique id) is on its way: read
    # ahead, it may come before the small ones, so the stop waits for a connection that carried
    # a quarter of it, through a slow line that keeps it on its way for seconds more.
    driver = Driver(args.driver, profile, env)
    view = wait_until(driver, run, lambda v: progress(v) >= total // 3, 300)
    check(view.get("state") not in TERMINAL, "during the copy: the run still goes on: %s" % view)
    time.sleep(0.3)
    driver.kill()
    note("stopped during the copy")
    big = max(args.big_mib, 1) << 20
    on_its_way = threading.Event()
    relay.watch = (big // 4, on_its_way)
    relay.rate = big // 4
    driver = Driver(args.driver, profile, env)
    check(on_its_way.wait(300), "the largest message went on its way")
    view = driver.call("migration_status", {"id": run}).get("ok", {})
    check(view.get("state") not in TERMINAL,
          "with the largest message in transfer: the run still goes on: %s" % view)
    time.sleep(0.5)
    driver.kill()
    note("stopped with the largest message in transfer")
    relay.watch = None
    relay.rate = None

    driver = Driver(args.driver, profile, env)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    rounds = churn.stop()
    check(churn.error is None and rounds > 0, "flags changed during run 1: %d rounds" % rounds)
    check(view.get("state") in ("completed", "completed_with_errors"), "run 1 ended: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    first = check_destination(jmap, expected, report, "POP3S with restarts")
    note("run 1 checked")

    # ---- 1b: the same maildrop again on the same profile: every copy is found ----
    copied = report.get("run", {}).get("counts", {})
    held = len(jmap.emails())
    driver = Driver(args.driver, profile, env)
    run = start_run(driver, source, target, lambda: None)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    again = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()
    counts = again.get("run", {}).get("counts", {})
    # What the destination refused in run 1 fails again for the same reason; nothing else.
    check(counts.get("verified") == copied.get("verified") and
          counts.get("already_present") == copied.get("verified") and
          counts.get("failed") == copied.get("failed"),
          "run 1b: every copied message already present, nothing else failed: %s after %s %s"
          % (counts, copied, sorted({f.get("reason") for f in again.get("failures", [])})))
    check(len(jmap.emails()) == held, "run 1b: nothing arrived twice")
    # ---- 2: STLS, a new message between two inventory pages ----
    check(jmap.wipe(), "the destination emptied again")
    relay = Relay(int(dovecot["POP3_PORT"]))
    late_id = "<late-%s@example.test>" % uuid.uuid4().hex
    profile = os.path.join(work, "profile-stls")
    driver = Driver(args.driver, profile, env)
    target = add_account(driver, destination, cyrus["JUDY_USER"], cyrus["JUDY_PASS"], True)
    # No outgoing server at all: a migration sends nothing.
    source = add_account(driver, settings("Pop3", "ivan@example.test", {
        "pop3_url": "pop3+starttls://127.0.0.1:%d" % relay.port}), user, password, False)
    if not (target and source):
        driver.close()
        return
    again = driver.call("account_connect", {
        "id": source["id"], "attemptId": "attempt-" + uuid.uuid4().hex,
        "credentials": {"Password": {"username": user, "password": password}}})
    check("ok" in again, "signed in again without an SMTP server: %s" % again)
    delivered = threading.Event()

    def deliver_at_second_page(n):
        if n == 2:
            lmtp_deliver(dovecot, user, late_id)
            delivered.set()

    run = start_run(driver, source["id"], target["id"], lambda: relay.arm(deliver_at_second_page))
    view = wait_until(driver, run, lambda v: v.get("state") == "waiting", 120)
    check(delivered.is_set(), "the new message was delivered between two pages")
    check(view.get("state") == "waiting", "the changed maildrop holds the run: %s" % view)
    relay.arm(None)
    retried = driver.call("migration_control", {"id": run, "action": "retry_now"})
    check("ok" in retried, "retry now: %s" % retried)
    view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
    check(view.get("state") in ("completed", "completed_with_errors"), "run 2 ended: %s" % view)
    report = driver.call("migration_report", {"id": run}).get("ok", {})
    driver.close()

    note("run 2 ended")
    after = pop3_listing(dovecot, user, password)
    late = [entry for entry in after if entry not in before]
    check(len(late) == 1 and len(after) == len(before) + 1,
          "the maildrop is as before, with the one new message: %d new" % len(late))
    second = check_destination(jmap, expected, report, "STLS with a new message", {late_id})
    check(any(mid == late_id for mid, _ in second), "the new message was migrated too")
    check({e for e in second if e[0] != late_id} == first,
          "both runs left the same content, restarts or not")

    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
