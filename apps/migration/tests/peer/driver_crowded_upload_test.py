"""An IMAP folder of 300 messages moved through the command driver into Cyrus behind a proxy that
takes only a few connections at once, as a reverse proxy's connection limit does.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_crowded_upload_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

The source is Dovecot user FRANK's folder "Crowded". The destination is Cyrus user FRANK, reached
through a TLS proxy of this script on loopback, first without a limit, then allowing one, then
two, connections at once: beyond that it answers every request "503 Too many connections" with
"Retry-After: 1" and "Connection: close". For each limit, on a fresh profile and an emptied
destination, the run must complete with all 300 messages verified and nothing failed, each
message once at the destination, none of them uploaded (answered 201 through the proxy) more
than three times, and no more connections refused than a fifth of the messages. The limit, once
learned, holds: each limited run is timed against the run without a limit in the same build, a
destination taking two connections at most four times that, taking one at most six, and two
allowed never slower than one (with a fifth more for the machine's load).
"""

import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, imap, imap_into_cyrus_args, make_ca, run_main, check, write_trust  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402

FOLDER = "Crowded"
COUNT = 300
# None: as many connections as the client opens; measured first, as the yardstick.
LIMITS = (None, 1, 2)
MOST_UPLOADS = 3
# A fifth of the messages: a client that adapts meets a few refusals as it lowers and raises
# its lanes; one that retries at the same width meets them for ever.
MOST_REFUSED = COUNT // 5
# The most a limited run may take, in times the run without a limit (a few refusals cost the
# proxy's pause of a second each; the rest is the lanes the limit leaves).
MOST_TIMES = {1: 6.0, 2: 4.0}
# Two allowed against one: the machine's load varies between the runs.
LOAD_ROOM = 1.2
# Hop-by-hop fields and those the proxy sets itself.
OWN_FIELDS = {"connection", "keep-alive", "transfer-encoding", "content-length", "expect", "host",
              "proxy-connection", "te", "upgrade"}


def read_head(reader):
    """The request line and fields of the next request on `reader`; None at the end."""
    line = reader.readline(65537)
    if not line:
        return None
    while line in (b"\r\n", b"\n"):
        line = reader.readline(65537)
        if not line:
            return None
    method, target, _ = line.decode("latin-1").split(" ", 2)
    fields = []
    while True:
        line = reader.readline(65537)
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        fields.append((name.strip(), value.strip()))
    return method, target, fields


def field(fields, name):
    return next((v for k, v in fields if k.lower() == name), None)


class LimitedProxy:
    """TLS on 127.0.0.1 in front of Cyrus's HTTPS port, with at most `limit` client connections
    open at once. The session resource is passed on with Cyrus's origin replaced by the proxy's;
    every upload answered 201 is counted by the SHA-256 of its body. With `every` set, every
    `every`th request that reaches the proxy over an accepted connection is answered `status`
    itself (with `Retry-After` when given, the connection kept open) instead of being passed on.
    `session_edit`, when set, rewrites the session resource's bytes after that."""

    def __init__(self, upstream_port, upstream_ca, cert, key):
        self.upstream_port = upstream_port
        self.upstream_context = ssl.create_default_context(cafile=upstream_ca)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["http/1.1"])
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.limit = 1
        self.open = 0
        self.refused = 0
        self.uploads = {}
        self.every = None
        self.status = 503
        self.retry_after = None
        self.requests = 0
        self.session_edit = None
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self, limit, every=None, status=503, retry_after=None):
        with self.lock:
            self.limit = limit
            self.every = every
            self.status = status
            self.retry_after = retry_after
            self.requests = 0
            self.refused = 0
            self.uploads = {}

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
        with self.lock:
            self.open += 1
            over = self.limit is not None and self.open > self.limit
        try:
            conn.settimeout(120)
            tls = self.context.wrap_socket(conn, server_side=True)
            reader = tls.makefile("rb")
            if over:
                if read_head(reader) is not None:
                    with self.lock:
                        self.refused += 1
                    body = b"Too many connections\r\n"
                    tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                b"Retry-After: 1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                                % len(body) + body)
                return
            upstream = http.client.HTTPSConnection("127.0.0.1", self.upstream_port,
                                                   context=self.upstream_context, timeout=300)
            while self._pass_one(reader, tls, upstream):
                pass
        except (OSError, ValueError, http.client.HTTPException):
            pass
        finally:
            with self.lock:
                self.open -= 1
            try:
                conn.close()
            except OSError:
                pass

    def _pass_one(self, reader, tls, upstream):
        head = read_head(reader)
        if head is None:
            return False
        method, target, fields = head
        if (field(fields, "expect") or "").lower() == "100-continue":
            tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = reader.read(int(field(fields, "content-length") or 0))
        with self.lock:
            self.requests += 1
            refuse = self.every is not None and self.requests % self.every == 0
            if refuse:
                self.refused += 1
            status, retry_after = self.status, self.retry_after
        if refuse:
            words = b"Slow down\r\n"
            out = [b"HTTP/1.1 %d %s" % (status, http.client.responses[status].encode()),
                   b"Content-Type: text/plain"]
            if retry_after is not None:
                out.append(b"Retry-After: %s" % retry_after.encode())
            out.append(b"Content-Length: %d" % len(words))
            tls.sendall(b"\r\n".join(out) + b"\r\n\r\n" + words)
            return True
        upstream.request(method, target, body=body if method != "GET" else None,
                         headers={k: v for k, v in fields if k.lower() not in OWN_FIELDS})
        answer = upstream.getresponse()
        data = answer.read()
        if target.startswith("/jmap") and answer.status == 200 and b'"apiUrl"' in data:
            data = data.replace(b"https://127.0.0.1:%d" % self.upstream_port,
                                b"https://127.0.0.1:%d" % self.port)
            if self.session_edit is not None:
                data = self.session_edit(data)
        if "/upload/" in target and answer.status == 201:
            digest = hashlib.sha256(body).hexdigest()
            with self.lock:
                self.uploads[digest] = self.uploads.get(digest, 0) + 1
        out = ["HTTP/1.1 %d %s" % (answer.status, answer.reason)]
        out += ["%s: %s" % (k, v) for k, v in answer.getheaders() if k.lower() not in OWN_FIELDS]
        out.append("Content-Length: %d" % len(data))
        tls.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + data)
        if (answer.getheader("Connection") or "").lower() == "close":
            upstream.close()
        return True


def seed_source(dovecot, folder=FOLDER, count=COUNT):
    conn = imap(dovecot, dovecot["FRANK_USER"], dovecot["FRANK_PASS"], dovecot["CA_FILE"])
    conn.delete(folder)
    check(conn.create(folder)[0] == "OK", "folder %s created" % folder)
    digests = set()
    for n in range(count):
        raw = ("From: Ann <ann@example.org>\r\nTo: Frank <frank@example.test>\r\n"
               "Subject: crowded %d\r\nMessage-ID: <%s-%d@crowded.example.test>\r\n"
               "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nBody %d, %s.\r\n"
               % (n, uuid.uuid4().hex, n, n, "x" * (n % 50))).encode()
        status, _ = conn.append(folder, "(\\Seen)", '"01-Dec-2026 10:00:00 +0000"', raw)
        if status != "OK":
            check(False, "APPEND %d: %s" % (n, status))
        digests.add(hashlib.sha256(raw).hexdigest())
    conn.logout()
    return digests


def main():
    args, dovecot, cyrus, work = imap_into_cyrus_args()
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), dovecot["CA_FILE"], cyrus["CA_FILE"], ca)
    digests = seed_source(dovecot)
    check(len(digests) == COUNT, "the source holds %d distinct messages" % COUNT)
    checker = ["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
               cyrus["JMAP_SESSION_URL"], "--user", cyrus["FRANK_USER"], "--password",
               cyrus["FRANK_PASS"], "--cafile", cyrus["CA_FILE"]]

    def jmap(verb):
        done = subprocess.run(checker + [verb], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("jmap_check %s: %s" % (verb, done.stderr.strip()))
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    proxy = LimitedProxy(int(cyrus["HTTPS_PORT"]), cyrus["CA_FILE"], cert, key)
    took_with = {}
    try:
        for limit in LIMITS:
            note("at most %s connection(s) at once" % limit)
            jmap("wipe")
            proxy.reset(limit)
            driver = Driver(args.driver, os.path.join(work, "profile-%s" % limit),
                            dict(os.environ, SSL_CERT_FILE=trust))
            try:
                target = add_account(driver, settings("Tarvexo", "frank@example.test", {
                    "jmap_session_url": "https://127.0.0.1:%d/jmap/" % proxy.port}),
                    cyrus["FRANK_USER"], cyrus["FRANK_PASS"], True)
                source = add_account(driver, settings("Imap", "frank@example.org", {
                    "imap_host": "%s:%s" % (dovecot["TLS_NAME"], dovecot["IMAPS_PORT"]),
                    "smtp_host": ""}), dovecot["FRANK_USER"], dovecot["FRANK_PASS"], False)
                if not (target and source):
                    return
                pair = {"source": source["id"], "target": target["id"]}
                catalog = driver.call("migration_catalog", pair, timeout=120)
                if not check("ok" in catalog, "catalog: %s" % catalog):
                    return
                started_at = time.monotonic()
                started = driver.call("migration_start", dict(pair, selections=[
                    {"key": "mail:" + FOLDER, "target": None}]), timeout=120)
                if not check("ok" in started, "started: %s" % started):
                    return
                run = started["ok"]["id"]
                view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 700)
                took = time.monotonic() - started_at
                note("limit %s: %s after %.1f s, %d refused" % (
                    limit, view.get("state"), took, proxy.refused))
                report = driver.call("migration_report", {"id": run}).get("ok", {})
                counts = view.get("counts", {})
                check(view.get("state") == "completed" and not report.get("failures"),
                      "limit %s: completed with nothing failed: %s %s" % (
                          limit, view.get("state"), report.get("failures")))
                check(counts.get("verified") == COUNT,
                      "limit %s: every message verified: %s" % (limit, counts))
                took_with[limit] = took
                if limit is not None:
                    unlimited = took_with[None]
                    check(proxy.refused > 0, "limit %s: the proxy refused connections" % limit)
                    check(proxy.refused <= MOST_REFUSED,
                          "limit %s: at most %d connections refused: %d" % (
                              limit, MOST_REFUSED, proxy.refused))
                    # Against the run without a limit in the same build and on the same machine,
                    # so that a sanitizer build is held to what an optimized one is.
                    check(took <= MOST_TIMES[limit] * unlimited,
                          "limit %s: at most %.0fx the %.1f s without a limit: %.1fx" % (
                              limit, MOST_TIMES[limit], unlimited, took / unlimited))
                if limit == 2:
                    check(took <= LOAD_ROOM * took_with[1],
                          "two allowed no slower than one: %.1f s against %.1f s" % (
                              took, took_with[1]))
                with proxy.lock:
                    most = max(proxy.uploads.values(), default=0)
                check(0 < most <= MOST_UPLOADS,
                      "limit %s: no message uploaded more than %d times: %d" % (
                          limit, MOST_UPLOADS, most))
                held = sorted(e["sha256"] for e in jmap("emails"))
                check(held == sorted(digests),
                      "limit %s: each message once at the destination (%d held)" % (
                          limit, len(held)))
                driver.close()
                driver = None
            finally:
                if driver is not None:
                    driver.kill()
    finally:
        proxy.stop()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
