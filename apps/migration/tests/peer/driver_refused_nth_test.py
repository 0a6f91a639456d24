"""An IMAP folder of 300 messages moved through the command driver into Cyrus behind a proxy that
answers every 20th request itself with a throttle, as a busy front end does now and then.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_refused_nth_test.py --driver PATH --peers DIR --work DIR --jmap-check PATH

The source is Dovecot user FRANK's folder "Refused". The destination is Cyrus user FRANK, reached
through the crowded-upload test's TLS proxy, first passing everything on (the yardstick), then
answering every 20th request 503 with "Retry-After: 1", 503 without Retry-After, and 429 with
"Retry-After: 1"; in the last the driver is killed once with a third of the messages verified and
started again on the same profile, which resumes the run. For each row, on a fresh profile and an
emptied destination: the run completes with every message verified and nothing failed, the proxy
refused requests, each message is once at the destination (read by tests/peers/jmap_check.py,
not through the proxy), and the run takes at most four times the unrefused one and a minute.
"""

import json
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, imap_into_cyrus_args, make_ca, run_main, check, write_trust  # noqa: E402
from driver_crowded_upload_test import LimitedProxy, seed_source  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402

FOLDER = "Refused"
COUNT = 300
EVERY = 20
# name, status, Retry-After, killed and resumed once; the first row refuses nothing.
ROWS = (
    ("unrefused", None, None, False),
    ("503 with Retry-After", 503, "1", False),
    ("503 without Retry-After", 503, None, False),
    ("429 with Retry-After, killed and resumed", 429, "1", True),
)
# Refusals only slow the run: a few times the unrefused run of the same build, and room for the
# waits themselves and a restart on a loaded machine.
MOST_TIMES = 4.0
MOST_EXTRA = 60.0


def main():
    args, dovecot, cyrus, work = imap_into_cyrus_args()
    ca, cert, key = make_ca(work)
    trust = write_trust(os.path.join(work, "trust.pem"), dovecot["CA_FILE"], cyrus["CA_FILE"], ca)
    digests = seed_source(dovecot, FOLDER, COUNT)
    check(len(digests) == COUNT, "the source holds %d distinct messages" % COUNT)
    checker = ["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
               cyrus["JMAP_SESSION_URL"], "--user", cyrus["FRANK_USER"], "--password",
               cyrus["FRANK_PASS"], "--cafile", cyrus["CA_FILE"]]

    def jmap(verb):
        done = subprocess.run(checker + [verb], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("jmap_check %s: %s" % (verb, done.stderr.strip()))
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    env = dict(os.environ, SSL_CERT_FILE=trust)
    proxy = LimitedProxy(int(cyrus["HTTPS_PORT"]), cyrus["CA_FILE"], cert, key)
    unrefused = None
    try:
        for row, (name, status, retry_after, killed) in enumerate(ROWS):
            note(name)
            jmap("wipe")
            proxy.reset(None, EVERY if status else None, status or 503, retry_after)
            profile = os.path.join(work, "profile-%d" % row)
            driver = Driver(args.driver, profile, env)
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
                if not check("ok" in catalog, "%s: catalog: %s" % (name, catalog)):
                    return
                started_at = time.monotonic()
                started = driver.call("migration_start", dict(pair, selections=[
                    {"key": "mail:" + FOLDER, "target": None}]), timeout=120)
                if not check("ok" in started, "%s: started: %s" % (name, started)):
                    return
                run = started["ok"]["id"]
                if killed:
                    view = wait_until(driver, run, lambda v: v.get("counts", {}).get(
                        "verified", 0) >= COUNT // 3, 300)
                    check(view.get("state") not in TERMINAL,
                          "%s: still running when killed: %s" % (name, view))
                    driver.kill()
                    note("%s: killed at %s verified" % (name, view.get("counts", {}).get(
                        "verified")))
                    # Started again on the same profile, the run goes on by itself.
                    driver = Driver(args.driver, profile, env)
                view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
                took = time.monotonic() - started_at
                note("%s: %s after %.1f s, %d of %d requests refused" % (
                    name, view.get("state"), took, proxy.refused, proxy.requests))
                report = driver.call("migration_report", {"id": run}).get("ok", {})
                counts = view.get("counts", {})
                check(view.get("state") == "completed" and not report.get("failures"),
                      "%s: completed with nothing failed: %s %s" % (
                          name, view.get("state"), report.get("failures")))
                check(counts.get("verified") == COUNT and not counts.get("failed"),
                      "%s: every message verified, none failed: %s" % (name, counts))
                if status is None:
                    unrefused = took
                else:
                    check(proxy.refused > 0, "%s: the proxy refused requests" % name)
                    if unrefused is not None:
                        check(took <= MOST_TIMES * unrefused + MOST_EXTRA,
                              "%s: at most %.0fx the %.1f s unrefused and %.0f s: %.1f s" % (
                                  name, MOST_TIMES, unrefused, MOST_EXTRA, took))
                held = sorted(e["sha256"] for e in jmap("emails"))
                check(held == sorted(digests),
                      "%s: each message once at the destination (%d held)" % (name, len(held)))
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
