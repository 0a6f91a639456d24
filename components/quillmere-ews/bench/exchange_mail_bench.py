"""Exchange mail into Cyrus: the whole program (the command driver) beside a bare loop.

Run by hand, inside scripts/with-keyring.sh, with the Cyrus peer running and a Release build:
  python3 -I -B exchange_mail_bench.py --driver PATH --fixture DIR --peers DIR
      [--small N] [--large N] [--work DIR]

The scripted EWS endpoint holds N small (about 1.5 KiB) and N large (about 100 KiB) generated
messages in two folders. The bare loop reads them as the engine does, one message at a time
(FindItem pages, GetItem with MIME, blob upload and Email/import into Cyrus user KIM, the blob
read back, SHA-256 compared); the destination is emptied and the driver then migrates the same
two folders as a user would. Prints messages per second of both and their ratio.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import re
import ssl
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peer"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "apps", "migration", "tests", "peer"))
from driver_accounts_test import read_env, write_trust  # noqa: E402
from driver_exchange_mail_test import Fixture, JmapProbe, start, wait_until  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, Jmap, add_account, settings  # noqa: E402

SOAP = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope '
        'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" '
        'xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><s:Header>'
        '<t:RequestServerVersion Version="Exchange2013_SP1"/></s:Header><s:Body>%s</s:Body>'
        '</s:Envelope>')


def write_seed(fixture_dir, work, small, large):
    """The migration mailbox's folders with two generated folders and no other message."""
    with open(os.path.join(fixture_dir, "mailbox", "migration.json"), encoding="utf-8") as f:
        seed = json.load(f)
    seed["items"] = []
    seed["folders"].append({"id": "folder-large", "name": "Large", "class": "IPF.Note",
                            "parent": "folder-msgfolderroot"})
    seed["generated"] = [
        {"folder": "folder-bulk", "count": small, "prefix": "small", "bytes": 1500},
        {"folder": "folder-large", "count": large, "prefix": "large", "bytes": 102400,
         "start": small}]
    mailboxes = os.path.join(work, "mailboxes")
    os.makedirs(mailboxes, exist_ok=True)
    with open(os.path.join(mailboxes, "seed.json"), "w", encoding="utf-8") as f:
        json.dump(seed, f)
    return mailboxes


class Ews:
    def __init__(self, port, ca):
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=120,
                                                context=ssl.create_default_context(cafile=ca))
        self.auth = "Basic " + base64.b64encode(b"ann:ann-secret").decode()

    def post(self, body):
        self.conn.request("POST", "/EWS/Exchange.asmx", body=(SOAP % body).encode(),
                          headers={"Authorization": self.auth,
                                   "Content-Type": "text/xml; charset=utf-8"})
        answer = self.conn.getresponse().read().decode()
        if "NoError" not in answer:
            raise RuntimeError("EWS: %s" % answer[:300])
        return answer

    def ids(self, folder):
        out, offset = [], 0
        while True:
            answer = self.post(
                '<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>'
                '</m:ItemShape><m:IndexedPageItemView MaxEntriesReturned="200" Offset="%d" '
                'BasePoint="Beginning"/><m:SortOrder><t:FieldOrder Order="Ascending"><t:FieldURI '
                'FieldURI="item:DateTimeReceived"/></t:FieldOrder></m:SortOrder><m:ParentFolderIds>'
                '<t:FolderId Id="%s"/></m:ParentFolderIds></m:FindItem>' % (offset, folder))
            out.extend(re.findall(r'<t:ItemId Id="([^"]+)"', answer))
            if 'IncludesLastItemInRange="true"' in answer:
                return out
            offset = int(re.search(r'IndexedPagingOffset="(\d+)"', answer).group(1))

    def mime(self, item):
        answer = self.post(
            '<m:GetItem><m:ItemShape><t:BaseShape>AllProperties</t:BaseShape><t:IncludeMimeContent>'
            'true</t:IncludeMimeContent></m:ItemShape><m:ItemIds><t:ItemId Id="%s"/></m:ItemIds>'
            '</m:GetItem>' % item)
        text = re.search(r"<t:MimeContent[^>]*>([^<]*)</t:MimeContent>", answer).group(1)
        return base64.b64decode("".join(text.split()))


def bare_loop(fixture, probe, folders):
    ews = Ews(fixture.port, fixture.ca)
    session = json.loads(probe._request("GET", probe.session_url))
    upload = urllib.parse.urljoin(probe.session_url, session["uploadUrl"]).replace(
        "{accountId}", probe.account)
    download = urllib.parse.urljoin(probe.session_url, session["downloadUrl"])
    boxes = {}
    for name in folders:
        made = probe.call("Mailbox/set", {"create": {"b": {"name": "Bare " + name}}})
        boxes[name] = made["created"]["b"]["id"]
    count = 0
    started = time.monotonic()
    for name, folder in folders.items():
        for item in ews.ids(folder):
            raw = ews.mime(item)
            digest = hashlib.sha256(raw).hexdigest()
            blob = json.loads(probe._request("POST", upload, raw))["blobId"]
            imported = probe.call("Email/import", {"emails": {"e": {
                "blobId": blob, "mailboxIds": {boxes[name]: True}, "keywords": {},
                "receivedAt": "2025-01-01T00:00:00Z"}}})
            back = imported["created"]["e"]["blobId"]
            url = download
            for key, value in (("accountId", probe.account), ("blobId", back),
                               ("type", "application/octet-stream"), ("name", "m.eml")):
                url = url.replace("{%s}" % key, urllib.parse.quote(value, safe=""))
            if hashlib.sha256(probe._request("GET", url)).hexdigest() != digest:
                raise RuntimeError("bare loop: %s came back changed" % item)
            count += 1
    return count, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--small", type=int, default=2000)
    parser.add_argument("--large", type=int, default=200)
    parser.add_argument("--work", default=tempfile.gettempdir())
    args = parser.parse_args()
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    work = tempfile.mkdtemp(prefix="ews-bench-", dir=args.work)
    mailboxes = write_seed(args.fixture, work, args.small, args.large)
    fixture = Fixture(args.fixture, work, mailboxes)
    try:
        fixture.control("reset", {"auth": "basic", "seed": "seed.json"})
        user, password = cyrus["KIM_USER"], cyrus["KIM_PASS"]
        jmap = Jmap(cyrus, user, password)
        jmap.wipe()
        probe = JmapProbe(cyrus, user, password)
        probe.session_url = cyrus["JMAP_SESSION_URL"]
        folders = {"Bulk": "folder-bulk", "Large": "folder-large"}
        bare, bare_seconds = bare_loop(fixture, probe, folders)
        print("bare loop: %d messages in %.1f s, %.1f messages/s"
              % (bare, bare_seconds, bare / bare_seconds), flush=True)
        jmap.wipe()

        trust = write_trust(os.path.join(work, "trust.pem"), fixture.ca, cyrus["CA_FILE"])
        env = dict(os.environ, SSL_CERT_FILE=trust)
        driver = Driver(args.driver, os.path.join(work, "profile"), env)
        target = add_account(driver, settings("Tarvexo", "kim@example.test",
                                              {"jmap_session_url": cyrus["JMAP_SESSION_URL"]}),
                             user, password, True)["id"]
        source = add_account(driver, settings("ExchangeEws", "ann@example.test",
                                              {"ews_url": fixture.url}),
                             "ann", "ann-secret", False)["id"]
        started = time.monotonic()
        run, _ = start(driver, source, target, lambda c: c["name"] in folders)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 3600)
        seconds = time.monotonic() - started
        driver.close()
        verified = view.get("counts", {}).get("verified", 0)
        print("engine: %d messages in %.1f s, %.1f messages/s (%s)"
              % (verified, seconds, verified / seconds, view.get("state")), flush=True)
        print("ratio engine / bare: %.2f" % ((verified / seconds) / (bare / bare_seconds)))
        jmap.wipe()
    finally:
        fixture.close()


if __name__ == "__main__":
    main()
