"""An Exchange account added through the command driver, against the scripted EWS endpoint.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_exchange_test.py --driver PATH --fixture DIR --work DIR

A wrong password (the endpoint's 401) stores neither an account nor a keychain entry; the right
one stores both, after the ten distinguished folders were resolved.
"""

import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

RESULTS = {"passed": 0, "failed": 0}


def check(condition, what):
    RESULTS["passed" if condition else "failed"] += 1
    if not condition:
        print("FAILED:", what, flush=True)
    return condition


def make_ca(work):
    run = lambda *args: subprocess.run(["/usr/bin/openssl", *args], check=True,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca_pem = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, pem = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=ews test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out",
        pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def keychain_entries():
    out = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'service': 'quillmere'}"], capture_output=True, text=True, check=True).stdout
    return out.count("/org/freedesktop/secrets/collection/")


class Driver:
    def __init__(self, path, profile, env):
        self.proc = subprocess.Popen([path, "--profile", profile], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.arrived = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.arrived.put(json.loads(line))
        self.arrived.put(None)

    def call(self, command, args, timeout=120):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "command": command,
                                          "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            answer = self.arrived.get(timeout=timeout)
            if answer is None:
                raise RuntimeError("the driver ended")
            if answer["id"] == self.next_id:
                return answer

    def close(self):
        self.proc.stdin.close()
        check(self.proc.wait(timeout=60) == 0, "the driver ends cleanly")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    work = tempfile.mkdtemp(dir=args.work)
    ca, cert, key = make_ca(work)
    port_file = os.path.join(work, "port")
    server = subprocess.Popen(["/usr/bin/python3", "-I", "-B", os.path.join(args.fixture,
                                                                       "ews_fixture.py"),
                               "--cert", cert, "--key", key, "--port-file", port_file,
                               "--answers", os.path.join(args.fixture, "xml")])
    try:
        for _ in range(500):
            if os.path.exists(port_file):
                break
            time.sleep(0.02)
        with open(port_file) as f:
            port = int(f.read())
        url = "https://127.0.0.1:%d/EWS/Exchange.asmx" % port
        env = dict(os.environ, SSL_CERT_FILE=ca)
        driver = Driver(args.driver, os.path.join(work, "profile"), env)
        settings = {"kind": "ExchangeEws", "email": "ann@example.test",
                    "display_name": "Ann Example", "colour": "#0865b9", "sync_window": "All",
                    "endpoints": {"ews_url": url}}

        def add(password):
            return driver.call("account_add", {
                "settings": settings, "destination": False,
                "attemptId": "attempt-" + uuid.uuid4().hex,
                "credentials": {"Password": {"username": "ann", "password": password}}})

        wrong = add("not-the-password")
        check("error" in wrong and wrong["error"]["code"] in ("Auth", "AuthRequired"),
              "wrong password: %s" % wrong)
        check(driver.call("accounts_list", {})["ok"] == [], "wrong password stores no account")
        check(keychain_entries() == 0, "wrong password stores no keychain entry")

        added = add("ann-secret")
        check("ok" in added, "account added: %s" % added)
        accounts = driver.call("accounts_list", {}).get("ok", [])
        check(len(accounts) == 1 and accounts[0].get("kind") == "ExchangeEws",
              "one Exchange account stored: %s" % accounts)
        check(keychain_entries() == 1, "its password is in the keychain")
        ctx = __import__("ssl").create_default_context(cafile=ca)
        log = urllib.request.urlopen("https://127.0.0.1:%d/_control/log" % port,
                                     context=ctx).read().decode()
        signed_in = ("basic", "ntlm", "ntlm-connection")
        folders = [line for line in log.splitlines() if line.split()[2] in signed_in
                   and line.split()[3] == "GetFolder"]
        check(len(folders) >= 10, "the connect resolved the ten folders: %s" % log)
        driver.close()
    finally:
        server.kill()
        server.wait()
    print("passed %d, failed %d" % (RESULTS["passed"], RESULTS["failed"]))
    return 1 if RESULTS["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
