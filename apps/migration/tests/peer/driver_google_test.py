"""A Gmail account added through the command driver by signing in at Google in the browser.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_google_test.py --driver PATH --fixture PATH --standin PATH --work DIR

The identity fixture plays Google's authorization, token, userinfo and Gmail profile endpoints
(the driver's Google origin settings point at it) and the browser stand-in plays the user's
browser. The account ends connected: the Gmail provider reads the mailbox profile; a restarted
driver opens it again without a browser. The run checks what Google sees (the authorization query, the token form and
its verifier), what the keychain holds (the grant under its entry name), and that the refresh
token reaches no store file, no line of the driver's standard error and no answer.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, check, make_ca  # noqa: E402
from driver_pop3_test import Driver  # noqa: E402

CLIENT_ID = "4096-driver.apps.googleusercontent.com"
CLIENT_SECRET = "GOCSPX-Driver-Secret-Marker-31a8"
REFRESH_MARKER = "1//Refresh-Marker-7d41e0"
SUBJECT = "104729384756102938475"
EMAIL = "Reader@Example.net"
ISSUER = "https://accounts.google.com"
SCOPE_BASE = "https://www.googleapis.com/"
READ_ONLY = ["openid", "email"] + [SCOPE_BASE + "auth/" + s for s in (
    "gmail.readonly", "calendar.calendarlist.readonly", "calendar.events.readonly",
    "contacts.readonly", "tasks.readonly")]


class LoggedDriver(Driver):
    """The driver with its standard error kept in a file."""

    def __init__(self, path, profile, env, err):
        self.proc = subprocess.Popen([path, "--profile", profile], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=err, env=env, text=True,
                                     bufsize=1)
        self.arrived = queue.Queue()
        self.answers = {}
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()


class IdentityFixture:
    def __init__(self, path, work, cert, key, cafile):
        port_file = os.path.join(work, "identity-port")
        self.log = open(os.path.join(work, "identity.log"), "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-I", "-B", path, "--cert", cert, "--key", key,
                                      "--port-file", port_file], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the identity fixture did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.origin = "https://127.0.0.1:%d" % int(f.read().split()[0])
        self.tls = ssl.create_default_context(cafile=cafile)

    def _request(self, path, body=None):
        req = urllib.request.Request(self.origin + path, data=body,
                                     method="POST" if body is not None else "GET")
        if body is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as answer:
            return answer.read()

    def scenario(self, value):
        self._request("/_scenario", json.dumps(value).encode())

    def requests(self, prefix):
        return [r for r in json.loads(self._request("/_log")) if r["target"].startswith(prefix)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def pairs(text):
    return urllib.parse.parse_qsl(text, keep_blank_values=True)


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


def opener(work, standin, cafile, choice):
    path = os.path.join(work, choice + "-opener")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec /usr/bin/python3 -I -B '%s' --ca '%s' --choice %s "
                "--answer-file '%s' \"$@\"\n" % (standin, cafile, choice,
                                                 os.path.join(work, choice + "-answer")))
    os.chmod(path, 0o700)
    return path


def keychain_items():
    """(entry name, secret text) of every item of the program's service."""
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    schema = Secret.Schema.new("any", Secret.SchemaFlags.DONT_MATCH_NAME,
                               {"service": Secret.SchemaAttributeType.STRING,
                                "account": Secret.SchemaAttributeType.STRING})
    found = Secret.password_search_sync(
        schema, {"service": "quillmere"},
        Secret.SearchFlags.ALL | Secret.SearchFlags.UNLOCK | Secret.SearchFlags.LOAD_SECRETS, None)
    return [(item.get_attributes()["account"], item.get_secret().get_text()) for item in found]


def files_holding(root, marker):
    hits = []
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                if marker.encode() in f.read():
                    hits.append(name)
    return hits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    cafile, cert, key = make_ca(work)
    fixture = IdentityFixture(args.fixture, work, cert, key, cafile)
    profile = os.path.join(work, "profile")
    stderr_path = os.path.join(work, "driver.stderr")
    answers = []
    try:
        fixture.scenario({
            "user": {"sub": SUBJECT, "email": EMAIL, "email_verified": True},
            "token": {"token_type": "Bearer", "expires_in": 3599, "refresh_token": REFRESH_MARKER,
                      "scope": " ".join(READ_ONLY)}})
        env = dict(os.environ)
        env["SSL_CERT_FILE"] = cafile
        for setting in ("ACCOUNTS", "OAUTH", "OPENID", "GMAIL", "CALENDAR", "PEOPLE", "TASKS"):
            env["QUILLMERE_GOOGLE_%s_ORIGIN" % setting] = fixture.origin
        env["QUILLMERE_GOOGLE_DESKTOP_CLIENT"] = json.dumps(
            {"installed": {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET}})

        def session(choice):
            env["QUILLMERE_BROWSER_OPENER"] = opener(work, args.standin, cafile, choice)
            with open(stderr_path, "a") as err:
                return LoggedDriver(args.driver, profile, env, err)

        # The stand-in says "Allow".
        driver = session("allow")
        availability = driver.call("google_availability", {})
        answers.append(json.dumps(availability))
        check(availability.get("ok", {}).get("available") is True, "Google sign-in available: %s"
              % availability)
        added = driver.call("account_google", {"id": None, "email": " typed@example.org"})
        answers.append(json.dumps(added))
        account = added.get("ok") or {}
        check(account.get("kind") == "Gmail", "account_google answers the Gmail account: %s"
              % added)
        check("connected" in json.dumps(account.get("status")).lower(),
              "the account is connected: %s" % added)
        listed = driver.call("accounts_list", {})
        answers.append(json.dumps(listed))
        gmail = [a for a in listed.get("ok", []) if a["kind"] == "Gmail"]
        check(len(gmail) == 1, "one Gmail account stored: %s" % listed)
        if gmail:
            check(gmail[0]["email"] == EMAIL and gmail[0]["display_name"] == EMAIL,
                  "named by the address Google reports: %s" % gmail[0])
            check(gmail[0]["colour"] == "#0865b9" and gmail[0]["sync_window"] == "All",
                  "colour and mail period of a new Google account: %s" % gmail[0])

        authorization = fixture.requests("/o/oauth2/v2/auth")
        check(len(authorization) == 1, "one authorization page opened")
        query = pairs(urllib.parse.urlsplit(authorization[0]["target"]).query)
        check([n for n, _ in query] == ["response_type", "client_id", "state", "code_challenge",
                                        "code_challenge_method", "redirect_uri", "scope",
                                        "access_type", "prompt", "login_hint"],
              "authorization query in order: %s" % [n for n, _ in query])
        q = dict(query)
        check(q.get("prompt") == "consent" and q.get("login_hint") == "typed@example.org",
              "prompt and trimmed login hint: %s" % q)
        check(q.get("scope") == " ".join(READ_ONLY), "the read-only scopes are asked for")
        token = fixture.requests("/token")
        check(len(token) == 1, "one token request")
        if token:
            form = pairs(token[0]["body"])
            check([n for n, _ in form] == ["grant_type", "code", "code_verifier", "client_id",
                                           "client_secret", "redirect_uri"],
                  "token form in order: %s" % [n for n, _ in form])
            f = dict(form)
            check(s256(f.get("code_verifier", "")) == q.get("code_challenge"),
                  "the verifier matches the challenge")
            check(f.get("redirect_uri") == q.get("redirect_uri"), "the same redirect URI")
            check("Authorization" not in token[0]["headers"],
                  "no Authorization header on the token request")

        digest = hashlib.sha256(json.dumps([CLIENT_ID, ISSUER, SUBJECT],
                                           separators=(",", ":")).encode()).hexdigest()
        profile_key = hashlib.sha256(profile.encode()).hexdigest()
        name = "quillmere/profile-%s/google-%s/oauth-v1" % (profile_key, digest)
        items = dict(keychain_items())
        check(name in items, "the grant is stored under its entry name: %s" % list(items))
        if name in items:
            grant = json.loads(items[name])
            check(list(grant) == ["version", "issuer", "client_id", "subject", "email", "scopes",
                                  "refresh_token"], "grant members in order: %s" % list(grant))
            check(grant.get("refresh_token") == REFRESH_MARKER and grant.get("email") == EMAIL
                  and grant.get("scopes") == READ_ONLY and grant.get("client_id") == CLIENT_ID,
                  "the grant's contents")
        profiles = fixture.requests("/gmail/v1/users/me/profile")
        check(len(profiles) == 2, "the sign-in's and the provider's profile reads: %d"
              % len(profiles))
        driver.close()

        # A restarted driver opens the stored account through the factory: a token from the
        # stored grant, the profile read, no browser (the opener would deny).
        driver = session("deny")
        opened = driver.call("account_connect", {"id": account.get("id")})
        answers.append(json.dumps(opened))
        check((opened.get("ok") or {}).get("kind") == "Gmail" and
              "connected" in json.dumps((opened.get("ok") or {}).get("status")).lower(),
              "the restarted driver opens the account: %s" % opened)
        check(len(fixture.requests("/o/oauth2/v2/auth")) == 1, "no second authorization page")
        check(len(fixture.requests("/gmail/v1/users/me/profile")) == 3,
              "the reopened provider read the profile")
        driver.close()

        # The stand-in says "Deny": cancelled, and Google's token endpoint sees nothing more.
        driver = session("deny")
        denied = driver.call("account_google", {"id": None, "email": None})
        answers.append(json.dumps(denied))
        check(denied.get("error") == {"code": "Cancelled", "message": "Google sign-in was not "
                                      "authorized. No account was changed.", "retryable": False},
              "Deny cancels: %s" % denied)
        tokens = fixture.requests("/token")
        check(len(tokens) == 2 and dict(pairs(tokens[1]["body"])).get("grant_type") ==
              "refresh_token", "one refresh for the restarted driver, none after Deny")
        driver.close()

        with open(stderr_path) as f:
            stderr = f.read()
        for marker in (REFRESH_MARKER, CLIENT_SECRET):
            check(marker not in stderr, "%s is on no stderr line" % marker)
            check(not any(marker in a for a in answers), "%s is in no answer" % marker)
            check(files_holding(profile, marker) == [], "%s is in no store file" % marker)
    finally:
        fixture.stop()
    print("passed %d, failed %d" % (RESULTS["passed"], RESULTS["failed"]), flush=True)
    return 1 if RESULTS["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
