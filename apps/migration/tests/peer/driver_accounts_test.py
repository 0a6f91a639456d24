"""A new user's first migration through the command driver, against Cyrus.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_accounts_test.py --driver PATH --peers DIR --work DIR

The destination (Cyrus user HEIDI) and the JMAP source (Cyrus user DAVE) are found through the
maker's autoconfiguration service, which a loopback fixture of this script plays; DNS goes to
dnsmasq. Steps: account_probe and account_add for both; a wrong password stores nothing; a
cancel during the connection check stores nothing; adding an account again signs the stored
one in; the migration of a fresh folder runs to its end and every message is found in the
destination by its own JMAP query; the driver started again on the same profile opens both
accounts with the stored passwords.
"""

import argparse
import base64
import http.server
import imaplib
import json
import os
import queue
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import uuid

RESULTS = {"passed": 0, "failed": 0}


def keyword_of(name):
    """A label's or category's keyword as the destination holds it (the program's documented
    mapping, then the destination's lower case): "Red category" is "red&20category"."""
    raw = name.encode()
    flag = name.lower() in ("$seen", "$flagged", "$answered", "$forwarded", "$draft",
                            "$qm_deleted", "$junk")
    if not flag and all(0x21 <= b <= 0x7E and chr(b) not in '(){]%*"\\' for b in raw):
        return name.lower()
    out = ""
    for n, b in enumerate(raw):
        if b < 0x21 or b > 0x7E or chr(b) in '(){]%*"\\&' or (flag and n == 0):
            out += "&%02X" % b
        else:
            out += chr(b)
    return out.lower()


def check(condition, what):
    if condition:
        RESULTS["passed"] += 1
    else:
        RESULTS["failed"] += 1
        print("FAILED:", what, flush=True)
    return condition


def write_trust(path, *pem_files):
    """One CA bundle of the given PEM files (for SSL_CERT_FILE); returns its path."""
    with open(path, "w") as out:
        for name in pem_files:
            with open(name) as f:
                out.write(f.read() + "\n")
    return path


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line:
                key, value = line.split("=", 1)
                env[key] = value
    return env


def into_cyrus_args():
    """The arguments of a test copying into Cyrus: the parsed options, Cyrus's settings and a
    fresh work folder of this run."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jmap-check", required=True)
    args = parser.parse_args()
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    return args, cyrus, tempfile.mkdtemp(prefix="run-", dir=args.work)


def imap_into_cyrus_args():
    """into_cyrus_args for a test copying from Dovecot, with Dovecot's settings too."""
    args, cyrus, work = into_cyrus_args()
    return args, read_env(os.path.join(args.peers, "dovecot", "peer.env")), cyrus, work


def make_ca(work):
    """A throw-away CA and a certificate for 127.0.0.1, for the service fixture."""
    run = lambda *args: subprocess.run(["/usr/bin/openssl", *args], check=True,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca_pem = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, pem = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=autoconfig test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out",
        pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def start_service(answers, cert, key):
    """The maker's autoconfiguration service: /v1/autoconfig?email=... from `answers`."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            email = urllib.parse.parse_qs(url.query).get("email", [""])[0]
            body = answers.get(email) if url.path == "/v1/autoconfig" else None
            data = json.dumps(body).encode() if body is not None else b"{}"
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def silent_listener():
    """Accepts TCP connections and never says anything: a server that does not answer."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    held = []

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
                held.append(conn)
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return sock


class Driver:
    def __init__(self, path, profile, env):
        self.proc = subprocess.Popen([path, "--profile", profile], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.answers = {}
        self.arrived = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            answer = json.loads(line)
            self.arrived.put(answer)

    def send(self, command, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "command": command,
                                          "args": args}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def wait(self, request_id, timeout=90):
        deadline = time.monotonic() + timeout
        while request_id not in self.answers:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer to request %d" % request_id)
            answer = self.arrived.get(timeout=left)
            self.answers[answer["id"]] = answer
        return self.answers.pop(request_id)

    def call(self, command, args, timeout=90):
        return self.wait(self.send(command, args), timeout)

    def close(self):
        self.proc.stdin.close()
        check(self.proc.wait(timeout=60) == 0, "the driver ends cleanly")


def keychain_entries():
    """Items of the program's service in the private Secret Service."""
    out = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'service': 'quillmere'}"], capture_output=True, text=True, check=True).stdout
    return out.count("/org/freedesktop/secrets/collection/")


def imap(env, user, password, cafile):
    context = ssl.create_default_context(cafile=cafile)
    conn = imaplib.IMAP4_SSL(env["HOST"], int(env["IMAPS_PORT"]), ssl_context=context)
    conn.login(user, password)
    return conn


def seed_source(env, cafile, folder, count):
    conn = imap(env, env["DAVE_USER"], env["DAVE_PASS"], cafile)
    conn.create(folder)
    ids = []
    for n in range(count):
        message_id = "<%s-%d@example.test>" % (uuid.uuid4().hex, n)
        ids.append(message_id)
        raw = ("From: dave@example.test\r\nTo: heidi@example.test\r\nSubject: note %d\r\n"
               "Message-ID: %s\r\nDate: Tue, 15 Dec 2026 10:0%d:00 +0000\r\n\r\nbody %d\r\n"
               % (n, message_id, n, n))
        conn.append(folder, "(\\Seen)", None, raw.encode())
    conn.logout()
    return ids


def destination_message_ids(env, cafile):
    """Every Message-ID in the destination, read by JMAP on its own."""
    context = ssl.create_default_context(cafile=cafile)
    auth = base64.b64encode(("%s:%s" % (env["HEIDI_USER"], env["HEIDI_PASS"])).encode()).decode()

    def post(url, body):
        request = urllib.request.Request(url, data=json.dumps(body).encode(), headers={
            "Authorization": "Basic " + auth, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=context) as r:
            return json.load(r)

    request = urllib.request.Request(env["JMAP_SESSION_URL"], headers={"Authorization": "Basic " + auth})
    with urllib.request.urlopen(request, context=context) as r:
        session = json.load(r)
    api = urllib.parse.urljoin(env["JMAP_SESSION_URL"], session["apiUrl"])
    account = session["primaryAccounts"]["urn:ietf:params:jmap:mail"]
    answer = post(api, {"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
                        "methodCalls": [
                            ["Email/query", {"accountId": account, "limit": 1000}, "q"],
                            ["Email/get", {"accountId": account, "properties": ["messageId"],
                                           "#ids": {"resultOf": "q", "name": "Email/query",
                                                    "path": "/ids"}}, "g"]]})
    found = set()
    for email in answer["methodResponses"][1][1]["list"]:
        for message_id in email.get("messageId") or []:
            found.add("<%s>" % message_id)
    return found


def settings_of(probe):
    return probe["ok"]["settings"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    dns = read_env(os.path.join(args.peers, "dns", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)  # a new profile every run
    ca_pem, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), cyrus["CA_FILE"], ca_pem)

    heidi = "heidi-%s@example.test" % uuid.uuid4().hex[:8]
    dave = "dave-%s@example.test" % uuid.uuid4().hex[:8]
    oauth_only = "sso-%s@example.test" % uuid.uuid4().hex[:8]
    session_url = cyrus["JMAP_SESSION_URL"]
    service = start_service({
        heidi: {"provider": "tarvexo", "jmap_session_url": session_url, "auth": ["password"]},
        dave: {"provider": "tarvexo", "jmap_session_url": session_url, "auth": ["password"]},
        oauth_only: {"provider": "tarvexo", "jmap_session_url": session_url, "auth": ["oauth"]},
    }, cert, key)
    silent = silent_listener()

    env = dict(os.environ)
    env["SSL_CERT_FILE"] = trust
    env["QUILLMERE_AUTOCONFIG_SERVICE_URL"] = "https://127.0.0.1:%d" % service.server_address[1]
    env["QUILLMERE_DNS_SERVER"] = "127.0.0.1:%s" % dns["DNS_PORT"]
    profile = os.path.join(work, "profile")

    folder = "Run-%s" % uuid.uuid4().hex[:8]
    message_ids = seed_source(cyrus, cyrus["CA_FILE"], folder, 4)

    driver = Driver(args.driver, profile, env)
    try:
        check(driver.call("accounts_list", {}).get("ok") == [], "a new profile has no accounts")

        # Addresses that discovery cannot serve: each gets its one Dutch text.
        unknown = driver.call("account_probe", {"email": "nobody-%s@example.test" % uuid.uuid4().hex})
        check(unknown.get("error", {}).get("message", "").startswith(
            "Not supported: Het Vadudozid JMAP-adres is niet automatisch gevonden."),
            "an unknown address is not found: %s" % unknown)
        sso = driver.call("account_probe", {"email": oauth_only})
        check(sso.get("error", {}).get("message", "").startswith(
            "Not supported: Deze Vadudozid-server vereist OAuth-aanmelding."),
            "a server without password sign-in says so: %s" % sso)

        # The destination, as the first page asks for it.
        probe = driver.call("account_probe", {"email": "  " + heidi + " "})
        if not check("ok" in probe, "destination probe: %s" % probe):
            return
        check(probe["ok"]["needs"] == ["password"], "needs %s" % probe["ok"]["needs"])
        check(probe["ok"]["suggested_username"] == heidi, "suggested user name")
        check(settings_of(probe)["endpoints"]["jmap_session_url"] == session_url, "session URL")

        def add(settings, user, password, destination, attempt):
            return driver.call("account_add", {
                "settings": settings, "destination": destination, "attemptId": attempt,
                "credentials": {"Password": {"username": user, "password": password}}})

        wrong = add(settings_of(probe), cyrus["HEIDI_USER"], "not-the-password", True,
                    "attempt-" + uuid.uuid4().hex)
        check("error" in wrong and wrong["error"]["code"] == "Auth", "wrong password: %s" % wrong)
        check(driver.call("accounts_list", {})["ok"] == [], "wrong password stores no account")
        check(keychain_entries() == 0, "wrong password stores no keychain entry")

        # A cancel while the server keeps the connection check waiting.
        hanging = dict(settings_of(probe))
        hanging["endpoints"] = {"jmap_session_url": "https://127.0.0.1:%d/jmap/" %
                                silent.getsockname()[1]}
        attempt = "attempt-" + uuid.uuid4().hex
        pending = driver.send("account_add", {
            "settings": hanging, "destination": True, "attemptId": attempt,
            "credentials": {"Password": {"username": cyrus["HEIDI_USER"], "password": "x"}}})
        time.sleep(0.5)
        cancelled = driver.call("account_cancel_setup", {"attemptId": attempt})
        check(cancelled.get("ok") is True, "cancel answers true: %s" % cancelled)
        ended = driver.wait(pending, timeout=20)
        check(ended.get("error", {}).get("code") == "Cancelled", "cancelled set-up: %s" % ended)
        check(driver.call("accounts_list", {})["ok"] == [], "a cancelled set-up stores nothing")
        check(keychain_entries() == 0, "a cancelled set-up stores no keychain entry")

        added = add(settings_of(probe), cyrus["HEIDI_USER"], cyrus["HEIDI_PASS"], True,
                    "attempt-" + uuid.uuid4().hex)
        if not check("ok" in added, "destination added: %s" % added):
            return
        target = added["ok"]["id"]
        late = driver.call("account_cancel_setup", {"attemptId": "attempt-late-" + target})
        check(late.get("ok") is True, "a cancel of an unknown attempt is recorded")
        check(keychain_entries() == 1, "the destination's password is in the keychain")

        # Adding it again finds the stored account and signs it in instead.
        again = add(settings_of(probe), cyrus["HEIDI_USER"], cyrus["HEIDI_PASS"], True,
                    "attempt-" + uuid.uuid4().hex)
        check(again.get("ok", {}).get("id") == target, "re-adding finds the account: %s" % again)
        check(len(driver.call("accounts_list", {})["ok"]) == 1, "still one account")
        check(keychain_entries() == 1, "still one keychain entry")

        source_probe = driver.call("account_probe_source", {"email": dave, "kind": "Tarvexo"})
        if not check("ok" in source_probe, "source probe: %s" % source_probe):
            return
        source_added = add(settings_of(source_probe), cyrus["DAVE_USER"], cyrus["DAVE_PASS"],
                           False, "attempt-" + uuid.uuid4().hex)
        if not check("ok" in source_added, "source added: %s" % source_added):
            return
        source = source_added["ok"]["id"]

        pair = {"source": source, "target": target}
        catalog = driver.call("migration_catalog", pair)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        keys = [c["key"] for c in catalog["ok"]["collections"]
                if c.get("name") == folder or c.get("display_name") == folder]
        if not check(len(keys) == 1, "the seeded folder is in the catalog: %s" % catalog["ok"]):
            return
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": keys[0], "target": None}]))
        if not check("ok" in started, "started: %s" % started):
            return
        run = started["ok"]["id"]
        state = started["ok"]["state"]
        deadline = time.monotonic() + 240
        while state not in ("completed", "completed_with_errors", "cancelled", "failed"):
            if time.monotonic() > deadline:
                break
            time.sleep(1)
            state = driver.call("migration_status", {"id": run})["ok"]["state"]
        check(state == "completed", "run state %s" % state)
        report = driver.call("migration_report", {"id": run})
        counts = report.get("ok", {}).get("run", {}).get("counts", {})
        check(counts.get("verified") == len(message_ids) and counts.get("failed") == 0,
              "report counts %s" % counts)
        found = destination_message_ids(cyrus, cyrus["CA_FILE"])
        check(all(m in found for m in message_ids), "every message is in the destination")
    finally:
        driver.close()

    # The program started again on the same profile opens the stored accounts by itself.
    driver = Driver(args.driver, profile, env)
    try:
        listed = driver.call("accounts_list", {}).get("ok", [])
        check(len(listed) == 2, "both accounts after the restart: %s" % listed)
        for account in listed:
            opened = driver.call("account_connect", {"id": account["id"]})
            check("ok" in opened, "opened with the stored password: %s" % opened)
    finally:
        driver.close()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)  # kept for a look when something failed


def run_main(main):
    """Runs a test script's main: a crash is one more failure, reported with the rest."""
    started = time.monotonic()
    try:
        main()
    except Exception as error:
        RESULTS["failed"] += 1
        print("FAILED: %r" % (error,), flush=True)
    print("%d passed, %d failed in %.0f s" % (RESULTS["passed"], RESULTS["failed"],
                                             time.monotonic() - started))
    sys.exit(1 if RESULTS["failed"] else 0)


if __name__ == "__main__":
    run_main(main)
