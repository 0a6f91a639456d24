"""An IMAP folder holding one message larger than the destination takes, moved through the command
driver into Cyrus behind a proxy that lowers the session's maxSizeUpload.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_large_message_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

The source is Dovecot user SVEN's folder "Sizes": four small messages and one of 300,000 bytes,
reached through a TLS relay of this script that counts the bytes Dovecot sends and the UIDs each
FETCH of a whole body (BODY.PEEK[]) names. The destination is Cyrus user DAVE, emptied first,
through the crowded-upload test's proxy with maxSizeUpload lowered to 100,000. The run must end
completed_with_errors: the large message failed by its subject, "Message of 300000 bytes exceeds
the destination's limit of 100000 bytes", its body never fetched and fewer bytes read from Dovecot
than it holds; the four others verified, each once at the destination (read by
tests/peers/jmap_check.py, not through the proxy).
"""

import hashlib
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

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, imap, imap_into_cyrus_args, make_ca, run_main, check, write_trust  # noqa: E402
from driver_crowded_upload_test import LimitedProxy  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402

FOLDER = "Sizes"
SMALL = 4
LARGE = 300000
LIMIT = 100000
LARGE_SUBJECT = "Too large for the destination"


def eml(subject, body):
    return ("From: Ann <ann@example.org>\r\nTo: Sven <sven@example.test>\r\nSubject: %s\r\n"
            "Message-ID: <%s@sizes.example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "\r\n%s" % (subject, hashlib.sha256(subject.encode()).hexdigest()[:16],
                        body)).encode()


def large_eml():
    head = eml(LARGE_SUBJECT, "")
    line = b"x" * 76 + b"\r\n"
    body = line * ((LARGE - len(head)) // len(line))
    return head + body + b"y" * (LARGE - len(head) - len(body))


def seed(dovecot):
    """The small messages' digests and the large message's UID."""
    conn = imap(dovecot, dovecot["SVEN_USER"], dovecot["SVEN_PASS"], dovecot["CA_FILE"])
    conn.delete(FOLDER)
    check(conn.create(FOLDER)[0] == "OK", "folder %s created" % FOLDER)
    digests, large_uid = [], None
    for n in range(SMALL + 1):
        raw = large_eml() if n == 2 else eml("small %d" % n, "Body %d.\r\n" % n)
        status, answer = conn.append(FOLDER, "(\\Seen)", '"01-Dec-2026 10:00:00 +0000"', raw)
        check(status == "OK", "APPEND %d: %s %s" % (n, status, answer))
        if n == 2:
            check(len(raw) == LARGE, "the large message holds %d bytes: %d" % (LARGE, len(raw)))
            found = re.search(rb"APPENDUID \d+ (\d+)", answer[0] or b"")
            large_uid = int(found.group(1)) if found else None
        else:
            digests.append(hashlib.sha256(raw).hexdigest())
    conn.logout()
    check(large_uid is not None, "Dovecot named the large message's UID")
    return sorted(digests), large_uid


def uids_of(uid_set):
    out = set()
    for part in uid_set.split(b","):
        low, _, high = part.partition(b":")
        if high == b"*" or low == b"*":
            out.add("*")
        elif high:
            out.update(range(int(low), int(high) + 1))
        else:
            out.add(int(low))
    return out


class ImapRelay:
    """TLS on 127.0.0.1 in front of Dovecot's IMAPS port: counts the bytes Dovecot sends and keeps
    the UIDs of each UID FETCH that asks for a whole body."""

    WHOLE_BODY = re.compile(rb"UID FETCH ([0-9:,*]+) \(.*BODY(?:\.PEEK)?\[\]", re.IGNORECASE)

    def __init__(self, dovecot, cert, key):
        self.upstream = ("127.0.0.1", int(dovecot["IMAPS_PORT"]))
        self.upstream_name = dovecot["TLS_NAME"]
        self.upstream_context = ssl.create_default_context(cafile=dovecot["CA_FILE"])
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.down = 0
        self.bodies = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.stopped = True
        self.listener.close()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(120)
            client = self.context.wrap_socket(conn, server_side=True)
            upstream = self.upstream_context.wrap_socket(
                socket.create_connection(self.upstream, timeout=120),
                server_hostname=self.upstream_name)
        except OSError:
            conn.close()
            return
        # One thread each way would use one TLS connection from two threads at once.
        pending = b""
        try:
            while True:
                ready = [s for s in (client, upstream) if s.pending()]
                if not ready:
                    ready, _, _ = select.select([client, upstream], [], [], 120)
                    if not ready:
                        return
                for source in ready:
                    data = source.recv(65536)
                    if not data:
                        return
                    if source is upstream:
                        with self.lock:
                            self.down += len(data)
                        client.sendall(data)
                        continue
                    pending += data
                    *lines, pending = pending.split(b"\r\n")
                    for line in lines:
                        found = self.WHOLE_BODY.search(line)
                        if found:
                            with self.lock:
                                self.bodies.append(uids_of(found.group(1)))
                    upstream.sendall(data)
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                try:
                    s.close()
                except OSError:
                    pass


def main():
    args, dovecot, cyrus, work = imap_into_cyrus_args()
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), dovecot["CA_FILE"], cyrus["CA_FILE"], ca)
    digests, large_uid = seed(dovecot)
    checker = ["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
               cyrus["JMAP_SESSION_URL"], "--user", cyrus["DAVE_USER"], "--password",
               cyrus["DAVE_PASS"], "--cafile", cyrus["CA_FILE"]]

    def jmap(verb):
        done = subprocess.run(checker + [verb], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("jmap_check %s: %s" % (verb, done.stderr.strip()))
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    jmap("wipe")
    proxy = LimitedProxy(int(cyrus["HTTPS_PORT"]), cyrus["CA_FILE"], cert, key)
    proxy.reset(None)
    lowered = []

    def lower_limit(data):
        edited, count = re.subn(rb'"maxSizeUpload"\s*:\s*\d+', b'"maxSizeUpload":%d' % LIMIT,
                                data)
        lowered.append(count)
        return edited

    proxy.session_edit = lower_limit
    relay = ImapRelay(dovecot, cert, key)
    driver = Driver(args.driver, os.path.join(work, "profile"), dict(os.environ, SSL_CERT_FILE=trust))
    try:
        target = add_account(driver, settings("Tarvexo", "dave@example.test", {
            "jmap_session_url": "https://127.0.0.1:%d/jmap/" % proxy.port}),
            cyrus["DAVE_USER"], cyrus["DAVE_PASS"], True)
        source = add_account(driver, settings("Imap", "sven@example.org", {
            "imap_host": "127.0.0.1:%d" % relay.port, "smtp_host": ""}),
            dovecot["SVEN_USER"], dovecot["SVEN_PASS"], False)
        if not (target and source):
            return
        check(lowered and all(lowered), "the proxy lowered maxSizeUpload: %s" % lowered)
        pair = {"source": source["id"], "target": target["id"]}
        catalog = driver.call("migration_catalog", pair, timeout=120)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": "mail:" + FOLDER, "target": None}]), timeout=120)
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
        report = driver.call("migration_report", {"id": run}).get("ok", {})
        failures = report.get("failures") or []
        counts = view.get("counts", {})
        note("%s, %s; %d bytes from Dovecot; whole bodies fetched: %s" % (
            view.get("state"), counts, relay.down, relay.bodies))
        check(view.get("state") == "completed_with_errors",
              "the run completed with errors: %s" % view.get("state"))
        check(counts.get("verified") == SMALL and counts.get("failed") == 1,
              "the small messages verified, the large one failed: %s" % counts)
        reasons = [f.get("reason", "") for f in failures]
        expected = "Message of %d bytes exceeds the destination's limit of %d bytes" % (
            LARGE, LIMIT)
        check(len(reasons) == 1 and reasons[0].startswith(expected) and
              LARGE_SUBJECT in json.dumps(failures[0]),
              "the large message failed by its subject with the destination's limit: %s" %
              failures)
        with relay.lock:
            fetched = set().union(*relay.bodies) if relay.bodies else set()
            down = relay.down
        check(large_uid not in fetched and "*" not in fetched,
              "the large message's body was never fetched (UID %d): %s" % (large_uid,
                                                                           relay.bodies))
        check(len(relay.bodies) >= SMALL, "each small message's body was fetched: %s" %
              relay.bodies)
        check(down < LARGE, "fewer bytes read from Dovecot than the large message holds: %d" %
              down)
        held = sorted(e["sha256"] for e in jmap("emails"))
        check(held == digests, "each small message once at the destination (%d held)" %
              len(held))
        driver.close()
        driver = None
    finally:
        if driver is not None:
            driver.kill()
        relay.stop()
        proxy.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
