"""Sign-in refusals of an IMAP and a POP3 source, through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_sign_in_refusal_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

Source: Dovecot user LARS, whose INBOX is seeded here, reached over IMAPS and POP3S through a
proxy of this script. The proxy holds a certificate of its own, reads the client's commands,
counts every sign-in (LOGIN, PASS) and answers the ones it was told to refuse itself; everything
else passes through. Destination: Cyrus user TOVE, read on its own by tests/peers/jmap_check.py.

1. IMAP, one LOGIN answered "NO [UNAVAILABLE] Temporary authentication failure.": the run
   waits, signs in again by itself and completes, every message copied, with no user action.
2. POP3, one PASS answered "-ERR [SYS/TEMP] Temporary authentication failure.": the same.
3. IMAP, one LOGIN answered "NO [AUTHENTICATIONFAILED] Authentication failed.": the run asks
   for a sign-in with the server's words, offers the password no second time, and a resume with
   no new password is a new attempt: it sends a LOGIN again and the run completes.
"""

import hashlib
import imaplib
import json
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, imap_into_cyrus_args, run_main, check, make_ca, write_trust  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402

MESSAGES = 6
LITERAL = re.compile(rb"\{(\d+)\+?\}\r\n$")


class SignInProxy:
    """TLS in front of one of Dovecot's implicit-TLS ports. Each connection is served by one
    thread that reads both sides; the client's bytes are read as command lines, with the bytes
    of each literal passed on as they are."""

    def __init__(self, protocol, upstream_port, upstream_ca, cert, key):
        self.protocol = protocol
        self.upstream_port = upstream_port
        self.server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_context.load_cert_chain(cert, key)
        self.upstream_context = ssl.create_default_context(cafile=upstream_ca)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.sign_ins = 0      # LOGIN or PASS commands the client sent
        self.refusals = []     # answers to the next ones, each given once
        self.refused = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def refuse_next(self, answer):
        """Refuses the next sign-in with `answer`; the counts start again from here."""
        with self.lock:
            self.refusals.append(answer)
            self.sign_ins = 0
            self.refused = 0

    def counts(self):
        with self.lock:
            return self.sign_ins, self.refused, len(self.refusals)

    def _accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _is_sign_in(self, line):
        words = line.split(b" ")
        if self.protocol == "imap":
            return len(words) >= 2 and words[1].upper() in (b"LOGIN", b"AUTHENTICATE")
        return words[0].upper() == b"PASS"

    def _serve(self, raw):
        try:
            raw.settimeout(60)
            client = self.server_context.wrap_socket(raw, server_side=True)
            upstream = self.upstream_context.wrap_socket(
                socket.create_connection(("127.0.0.1", self.upstream_port), timeout=60),
                server_hostname="localhost")
        except (OSError, ssl.SSLError):
            raw.close()
            return
        pending = b""          # client bytes not yet judged
        passing = 0            # bytes of a literal still to pass on
        refusing = None        # (tag, answer) of a LOGIN answered here, while its literal comes
        swallowing = 0         # bytes of that literal still to read
        try:
            while True:
                ready, _, _ = select.select([client, upstream], [], [], 600)
                if not ready:
                    return
                for side in ready:
                    data = side.recv(1 << 16)
                    while data and side.pending():
                        data += side.recv(side.pending())
                    if not data:
                        return
                    if side is upstream:
                        client.sendall(data)
                        continue
                    pending += data
                    while pending:
                        if passing or swallowing:
                            take = min(len(pending), passing or swallowing)
                            if passing:
                                upstream.sendall(pending[:take])
                                passing -= take
                            else:
                                swallowing -= take
                            pending = pending[take:]
                            continue
                        end = pending.find(b"\r\n")
                        if end < 0:
                            break
                        line, pending = pending[:end + 2], pending[end + 2:]
                        literal = LITERAL.search(line)
                        if refusing is None and self._is_sign_in(line):
                            with self.lock:
                                self.sign_ins += 1
                                if self.refusals:
                                    refusing = (line.split(b" ")[0], self.refusals.pop(0))
                        if refusing is None:
                            upstream.sendall(line)
                            passing = int(literal.group(1)) if literal else 0
                        elif literal:
                            client.sendall(b"+ go on\r\n")
                            swallowing = int(literal.group(1))
                        else:
                            tag, answer = refusing
                            reply = (tag + b" " if self.protocol == "imap" else b"") + answer
                            client.sendall(reply + b"\r\n")
                            with self.lock:
                                self.refused += 1
                            refusing = None
        except (OSError, ssl.SSLError):
            pass
        finally:
            client.close()
            upstream.close()


def seed_inbox(env):
    """LARS's INBOX holds exactly MESSAGES new messages; their Message-IDs and SHA-256."""
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]),
                             ssl_context=ssl.create_default_context(cafile=env["CA_FILE"]))
    conn.login(env["LARS_USER"], env["LARS_PASS"])
    _, count = conn.select("INBOX")
    if int(count[0]):
        conn.store("1:*", "+FLAGS", "\\Deleted")
        conn.expunge()
    seeded = {}
    for n in range(MESSAGES):
        message_id = "<%s-%d@refusal.example.test>" % (uuid.uuid4().hex, n)
        raw = ("From: Ann <ann@example.org>\r\nTo: Lars <lars@example.test>\r\n"
               "Subject: note %d\r\nMessage-ID: %s\r\nDate: Tue, 01 Dec 2026 10:0%d:00 +0000\r\n"
               "\r\nBody %d.\r\n" % (n, message_id, n, n)).encode()
        status, _ = conn.append("INBOX", "(\\Seen)", None, raw)
        check(status == "OK", "message %d seeded" % n)
        seeded[message_id] = hashlib.sha256(raw).hexdigest()
    conn.logout()
    return seeded


def main():
    args, dovecot, cyrus, work = imap_into_cyrus_args()
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), ca, cyrus["CA_FILE"])
    seeded = seed_inbox(dovecot)
    checker = ["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
               cyrus["JMAP_SESSION_URL"], "--user", cyrus["TOVE_USER"], "--password",
               cyrus["TOVE_PASS"], "--cafile", cyrus["CA_FILE"]]

    def jmap(verb):
        done = subprocess.run(checker + [verb], capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError("jmap_check %s: %s" % (verb, done.stderr.strip()))
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    imap = SignInProxy("imap", int(dovecot["IMAPS_PORT"]), dovecot["CA_FILE"], cert, key)
    pop3 = SignInProxy("pop3", int(dovecot["POP3S_PORT"]), dovecot["CA_FILE"], cert, key)
    user, password = dovecot["LARS_USER"], dovecot["LARS_PASS"]
    env = dict(os.environ, SSL_CERT_FILE=trust)
    destination = settings("Tarvexo", "tove@example.test", {
        "jmap_session_url": cyrus["JMAP_SESSION_URL"]})
    imap_form = settings("Imap", "lars@example.test", {
        "imap_url": "imaps://127.0.0.1:%d" % imap.port})
    driver = Driver(args.driver, os.path.join(work, "profile"), env)
    try:
        target = add_account(driver, destination, cyrus["TOVE_USER"], cyrus["TOVE_PASS"], True)
        imap_source = add_account(driver, imap_form, user, password, False)
        pop3_source = add_account(driver, settings("Pop3", "lars@example.test", {
            "pop3_url": "pop3s://127.0.0.1:%d" % pop3.port}), user, password, False)
        if not (target and imap_source and pop3_source):
            return

        def start(source, proxy, answer):
            """A run of the source's INBOX into the emptied destination, whose first sign-in
            the proxy answers with `answer`."""
            jmap("wipe")
            check(jmap("emails") == [], "the destination emptied")
            pair = {"source": source["id"], "target": target["id"]}
            catalog = driver.call("migration_catalog", pair, timeout=120)
            if not check("ok" in catalog, "catalog: %s" % catalog):
                return None
            keys = [c["key"] for c in catalog["ok"]["collections"] if c["key"] == "mail:INBOX"]
            check(len(keys) == 1, "the inbox is offered: %s" % catalog["ok"]["collections"])
            # Opened anew, the account keeps no session of the catalog's: the run signs in.
            connected = driver.call("account_connect", {"id": source["id"]}, timeout=120)
            check("ok" in connected, "the source connected: %s" % connected)
            proxy.refuse_next(answer)
            started = driver.call("migration_start", dict(pair, selections=[
                {"key": keys[0], "target": None}]), timeout=120)
            if not check("ok" in started, "started: %s" % started):
                return None
            return started["ok"]["id"]

        def copied_everything(run, what):
            view = driver.call("migration_status", {"id": run}).get("ok", {})
            counts = view.get("counts", {})
            failures = driver.call("migration_report", {"id": run}).get("ok", {}).get(
                "failures", [])
            check(view.get("state") == "completed" and counts.get("verified") == MESSAGES and
                  counts.get("failed") == 0, "%s: completed, every message verified: %s %s"
                  % (what, counts, sorted({f.get("reason") for f in failures})))
            held = {}
            for email in jmap("emails"):
                for message_id in email.get("messageId") or []:
                    held.setdefault("<%s>" % message_id, []).append(email["sha256"])
            check(sorted(held) == sorted(seeded) and all(len(v) == 1 for v in held.values()),
                  "%s: the destination holds each message once: %s" % (what, sorted(held)))
            check(all(held.get(m, [None])[0] == sha for m, sha in seeded.items()),
                  "%s: byte for byte" % what)

        def waited_by_itself(run, proxy, what):
            states = []

            def settled(view):
                if not states or states[-1] != view.get("state"):
                    states.append(view.get("state"))
                return view.get("state") in TERMINAL
            wait_until(driver, run, settled, 300)
            sign_ins, refused, left = proxy.counts()
            check(refused == 1 and left == 0, "%s: the one refusal was given: %d" % (what, refused))
            check(sign_ins >= 2, "%s: signed in again after it: %d sign-ins" % (what, sign_ins))
            check("waiting" in states and "auth_required" not in states,
                  "%s: the run waited and never asked for a sign-in: %s" % (what, states))
            copied_everything(run, what)

        note("1: IMAP, a temporary refusal")
        run = start(imap_source, imap, b"NO [UNAVAILABLE] Temporary authentication failure.")
        if run:
            waited_by_itself(run, imap, "IMAP [UNAVAILABLE]")

        note("2: POP3, a temporary refusal")
        run = start(pop3_source, pop3, b"-ERR [SYS/TEMP] Temporary authentication failure.")
        if run:
            waited_by_itself(run, pop3, "POP3 [SYS/TEMP]")

        note("3: IMAP, a refused secret, then a resume")
        # On a profile of its own: the journal of run 1 would look for its copies, which the
        # emptying took from the destination.
        driver.close()
        driver = Driver(args.driver, os.path.join(work, "profile-2"), env)
        target = add_account(driver, destination, cyrus["TOVE_USER"], cyrus["TOVE_PASS"], True)
        imap_source = add_account(driver, imap_form, user, password, False)
        if not (target and imap_source):
            return
        run = start(imap_source, imap, b"NO [AUTHENTICATIONFAILED] Authentication failed.")
        if run:
            view = wait_until(driver, run, lambda v: v.get("state") == "auth_required", 120)
            check(view.get("state") == "auth_required", "the run asks for a sign-in: %s" % view)
            check("Authentication failed." in (view.get("detail") or ""),
                  "with the server's words: %s" % view.get("detail"))
            sign_ins, refused, _ = imap.counts()
            check(refused == 1, "the refusal was given")
            # Held, the run offers the refused password no second time.
            time.sleep(3)
            again = driver.call("migration_status", {"id": run}).get("ok", {})
            check(again.get("state") == "auth_required" and imap.counts()[0] == sign_ins,
                  "no LOGIN while the run is held: %d then %d" % (sign_ins, imap.counts()[0]))
            resumed = driver.call("migration_control", {"id": run, "action": "resume"})
            check("ok" in resumed, "resumed with no new password: %s" % resumed)
            wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
            check(imap.counts()[0] > sign_ins,
                  "the resume sent a LOGIN: %d then %d" % (sign_ins, imap.counts()[0]))
            copied_everything(run, "IMAP resumed")
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
