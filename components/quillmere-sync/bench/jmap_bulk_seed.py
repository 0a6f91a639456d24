#!/usr/bin/env python3
"""Fills one JMAP mailbox with generated messages in bulk, for the synchronization benchmark.

  jmap_bulk_seed.py --session-url URL --user U --password P --cafile F --mailbox NAME --count N

Each Email/set request creates up to the server's maxObjectsInSet (at most 1000) messages from
inline text bodies, so that 100,000 messages take minutes where one upload and import each take
hours. The messages match the benchmark's IMAP seeding: "sync bench <n>" from and to
frank@example.test, one in three seen, received 2020-12-01T10:00:00Z. Standard library only.
"""

import argparse
import base64
import json
import ssl
import sys
import urllib.parse
import http.client

MAIL = "urn:ietf:params:jmap:mail"
CORE = "urn:ietf:params:jmap:core"


def main():
    ap = argparse.ArgumentParser()
    for name in ("--session-url", "--user", "--password", "--cafile", "--mailbox"):
        ap.add_argument(name, required=True)
    ap.add_argument("--count", type=int, required=True)
    args = ap.parse_args()

    auth = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    context = ssl.create_default_context(cafile=args.cafile)
    origin = urllib.parse.urlsplit(args.session_url)
    conn = http.client.HTTPSConnection(origin.netloc, timeout=600, context=context)

    def call(method, url, body=None):
        target = urllib.parse.urljoin(args.session_url, url)
        parts = urllib.parse.urlsplit(target)
        headers = {"Authorization": auth, "Accept": "application/json"}
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body).encode()
        conn.request(method, parts.path + ("?" + parts.query if parts.query else ""), body=body,
                     headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        if resp.status // 100 != 2:
            sys.exit(f"{method} {target}: HTTP {resp.status}: {data[:300]!r}")
        return json.loads(data)

    session = call("GET", args.session_url)
    account = session["primaryAccounts"][MAIL]
    api = session["apiUrl"]
    batch = min(1000, session["capabilities"][CORE].get("maxObjectsInSet", 1000))

    def invoke(name, arguments):
        arguments = dict(arguments, accountId=account)
        answer = call("POST", api, {"using": [CORE, MAIL], "methodCalls": [[name, arguments, "0"]]})
        kind, result, _ = answer["methodResponses"][0]
        if kind == "error":
            sys.exit(f"{name}: {result}")
        return result

    found = invoke("Mailbox/query", {"filter": {"name": args.mailbox}})["ids"]
    if len(found) != 1:
        sys.exit(f"no single mailbox {args.mailbox!r}")
    mailbox = found[0]
    frank = [{"name": "Frank", "email": "frank@example.test"}]
    for start in range(0, args.count, batch):
        create = {}
        for n in range(start, min(args.count, start + batch)):
            line = f"Lorem ipsum dolor sit amet {n}\r\n"
            create[f"m{n}"] = {
                "mailboxIds": {mailbox: True},
                "keywords": {"$seen": True} if n % 3 == 0 else {},
                "receivedAt": "2020-12-01T10:00:00Z",
                "sentAt": "2020-12-01T10:00:00Z",
                "from": frank,
                "to": frank,
                "subject": f"sync bench {n}",
                "messageId": [f"sync-bench-{n}@example.test"],
                "bodyStructure": {"type": "text/plain", "partId": "1"},
                "bodyValues": {"1": {"value": line * (1400 // len(line))}},
            }
        result = invoke("Email/set", {"create": create})
        if result.get("notCreated"):
            sys.exit(f"Email/set: {next(iter(result['notCreated'].values()))}")


if __name__ == "__main__":
    main()
