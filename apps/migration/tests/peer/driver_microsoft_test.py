"""A new user's Microsoft 365 sign-in through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_microsoft_test.py --driver PATH --fixtures DIR --graph DIR --work DIR

The identity platform and Microsoft Graph are the project's scripted fixtures
(identity_fixture.py, graph_fixture.py), the browser is the stand-in that clicks "Allow".
Steps: microsoft_availability answers available; account_microsoft with a null id and an
address answers the MicrosoftGraph account, connected; the fixtures saw the authorization
query in its order, a token request whose verifier matches the challenge, and the Graph
requests with the bearer token and the Prefer header; the program's one keychain entry holds
the grant (the provider opened after the sign-in refreshes with its refresh token); the
refresh token appears in no profile file, stderr line or answer; signing the account in again
as another Microsoft user is refused and changes nothing.
"""

import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import ssl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import Driver, check, keychain_entries, make_ca, run_main  # noqa: E402

CLIENT_ID = "3f2b6c1e-9a4d-4c2e-8b7a-1d2e3f4a5b6c"
USER_ID = "0f5d2a6e-7c1b-4d3e-9a8f-1b2c3d4e5f60"
MARKER = "RT-Driver-Marker-6d1e9f"


def start_fixture(script, work, name, cert, key):
    port_file = os.path.join(work, name + ".port")
    log = open(os.path.join(work, name + ".log"), "w")
    proc = subprocess.Popen(["/usr/bin/python3", "-I", "-B", script, "--cert", cert, "--key", key,
                             "--port-file", port_file], stdout=log, stderr=log)
    for _ in range(500):
        if os.path.exists(port_file):
            with open(port_file) as f:
                return proc, "https://127.0.0.1:%d" % int(f.read())
        time.sleep(0.02)
    raise RuntimeError(name + " did not start")


def control(context, url, body=None):
    data = body.encode() if body is not None else None
    with urllib.request.urlopen(urllib.request.Request(url, data=data), context=context) as r:
        return r.read().decode()


def microsoft_env(fixtures, work, ca, identity_origin, graph_origin):
    """The driver's environment for a Microsoft sign-in at the fixtures: the browser stand-in
    that clicks "Allow", the client id and both origins."""
    opener = os.path.join(work, "opener")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nexec /usr/bin/python3 -I -B %s/browser_standin.py --ca '%s' "
                "--choice allow --answer-file '%s/answer' \"$@\"\n" % (fixtures, ca, work))
    os.chmod(opener, 0o700)
    return dict(os.environ, SSL_CERT_FILE=ca, QUILLMERE_BROWSER_OPENER=opener,
                QUILLMERE_MICROSOFT_CLIENT_ID=CLIENT_ID,
                QUILLMERE_MICROSOFT_IDENTITY_ORIGIN=identity_origin,
                QUILLMERE_MICROSOFT_GRAPH_ROOT=graph_origin + "/v1.0/")


def s256(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=")


def pairs(text):
    return [tuple(p.split("=", 1)) for p in text.split("&")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--graph", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    ca, cert, key = make_ca(work)
    context = ssl.create_default_context(cafile=ca)
    identity, identity_origin = start_fixture(os.path.join(args.fixtures, "identity_fixture.py"),
                                              work, "identity", cert, key)
    graph, graph_origin = start_fixture(os.path.join(args.graph, "graph_fixture.py"), work,
                                        "graph", cert, key)
    driver = None
    try:
        scope = "%s/Mail.Read %s/User.Read offline_access" % (graph_origin, graph_origin)
        token = {"access_token": "at-sign-in", "token_type": "Bearer", "expires_in": 3599,
                 "scope": scope, "refresh_token": MARKER}
        refreshed = dict(token, access_token="at-refreshed")
        del refreshed["refresh_token"]
        control(context, identity_origin + "/_scenario",
                json.dumps({"token": token, "refresh": refreshed}))
        me = {"id": USER_ID, "mail": "ann@contoso.example",
              "userPrincipalName": "ann@contoso.example"}
        control(context, graph_origin + "/_scenario",
                json.dumps({"users": {"at-sign-in": me, "at-refreshed": me}}))

        env = microsoft_env(args.fixtures, work, ca, identity_origin, graph_origin)
        profile = os.path.join(work, "profile")
        stderr_path = os.path.join(work, "driver.stderr")
        with open(stderr_path, "w") as stderr:
            driver = Driver.__new__(Driver)
            # As Driver.__init__, with the driver's stderr kept for the secret check.
            import queue
            import threading
            driver.proc = subprocess.Popen([args.driver, "--profile", profile],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=stderr, env=env, text=True, bufsize=1)
            driver.answers, driver.arrived, driver.next_id = {}, queue.Queue(), 0
            threading.Thread(target=driver._read, daemon=True).start()

        answers = []
        available = driver.call("microsoft_availability", {})
        answers.append(available)
        check(available.get("ok", {}).get("available") is True, "Microsoft is available")

        added = driver.call("account_microsoft", {"id": None, "email": "ann@contoso.example"},
                            timeout=120)
        answers.append(added)
        account = added.get("ok")
        check(account is not None, "account_microsoft answers an account: %s" % added)
        account = account or {}
        check(account.get("kind") == "MicrosoftGraph", "the account is of kind MicrosoftGraph")
        check("connected" in json.dumps(account.get("status")).lower(), "the account is connected")

        log = json.loads(control(context, identity_origin + "/_log"))
        authorize = [r for r in log if r["target"].startswith(
            "/organizations/oauth2/v2.0/authorize?")]
        tokens = [r for r in log if r["target"] == "/organizations/oauth2/v2.0/token"]
        check(len(authorize) == 1 and len(tokens) == 2, "one authorization, two token requests")
        query = pairs(authorize[0]["target"].split("?", 1)[1]) if authorize else []
        check([n for n, _ in query] == ["client_id", "response_type", "redirect_uri",
                                        "response_mode", "scope", "state", "code_challenge",
                                        "code_challenge_method", "prompt", "login_hint"],
              "the authorization query in its order: %s" % [n for n, _ in query])
        form = dict(pairs(tokens[0]["body"])) if tokens else {}
        challenge = dict(query).get("code_challenge")
        check(form.get("grant_type") == "authorization_code" and
              s256(urllib.parse.unquote(form.get("code_verifier", ""))) == challenge,
              "the token request's verifier matches the challenge")
        refresh = dict(pairs(tokens[1]["body"])) if len(tokens) > 1 else {}
        check(refresh.get("grant_type") == "refresh_token" and
              urllib.parse.unquote(refresh.get("refresh_token", "")) == MARKER,
              "the provider opened afterwards refreshes the grant the sign-in stored")

        graph_log = json.loads(control(context, graph_origin + "/_log"))
        targets = [r["target"] for r in graph_log]
        check(targets[:3] == ["/v1.0/me?%24select=id%2Cmail%2CuserPrincipalName",
                              "/v1.0/me?%24select=id%2Cmail%2CuserPrincipalName",
                              "/v1.0/me/mailFolders?%24top=1&%24select=id"],
              "profile read and connection check: %s" % targets)
        check(all(r["headers"].get("Prefer") == 'IdType="ImmutableId", outlook.timezone="UTC"'
                  and r["headers"].get("Authorization", "").startswith("Bearer at-")
                  for r in graph_log), "every Graph request carries the bearer and Prefer")
        check(keychain_entries() == 1, "one keychain entry holds the grant")

        # Another Microsoft user signing the account in again changes nothing.
        other = dict(me, id="9e8d7c6b-0000-4000-8000-000000000099", mail="bob@contoso.example")
        control(context, graph_origin + "/_scenario",
                json.dumps({"users": {"at-sign-in": other, "at-refreshed": me}}))
        again = driver.call("account_microsoft", {"id": account.get("id"), "email": None},
                            timeout=120)
        answers.append(again)
        check(again.get("error", {}).get("code") == "IdentityMismatch",
              "another user is refused: %s" % again)
        listed = driver.call("accounts_list", {})
        graph_accounts = [a for a in listed.get("ok", []) if a.get("kind") == "MicrosoftGraph"]
        check(len(graph_accounts) == 1 and graph_accounts[0].get("email") ==
              "ann@contoso.example", "the account is unchanged")
        check(keychain_entries() == 1, "still one keychain entry")

        driver.close()
        driver = None
        leaked = [p for p in (os.path.join(d, f) for d, _, fs in os.walk(profile) for f in fs)
                  if MARKER.encode() in open(p, "rb").read()]
        check(not leaked, "the refresh token is in no profile file: %s" % leaked)
        with open(stderr_path, "rb") as f:
            check(MARKER.encode() not in f.read(), "the refresh token is in no stderr line")
        check(all(MARKER not in json.dumps(a) for a in answers),
              "the refresh token is in no answer")
    finally:
        if driver is not None:
            driver.proc.kill()
        for proc in (identity, graph):
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    run_main(main)
