#!/usr/bin/env python3
"""Reads (or empties) a JMAP mail account on its own, for tests that check a destination.

  jmap_check.py --session-url URL --user U --password P [--cafile F] emails
      one JSON object per line per Email: id, mailboxes (full paths joined with "/"),
      messageId, sha256 (of the downloaded blob), size, keywords (sorted), receivedAt
  jmap_check.py ... mailboxes
      one JSON object per line per Mailbox: id, path, role
  jmap_check.py ... wipe
      destroys every Email and every Mailbox without a role (each renamed to a unique name first)
  jmap_check.py ... destroy --id ID [--id ID ...]
      destroys those Emails, as a user deleting them
  jmap_check.py ... import FILE --received-at TIME [--keyword K ...]
      imports the bytes of FILE into the Inbox with those keywords; prints the Email's id

Standard library only; it shares nothing with the program under test on purpose.
"""

import argparse
import base64
import hashlib
import http.client
import json
import ssl
import sys
import urllib.parse
import uuid

MAIL = "urn:ietf:params:jmap:mail"
CORE = "urn:ietf:params:jmap:core"


class CheckError(Exception):
    pass


class Connection:
    """One kept-alive HTTPS (or HTTP) connection per origin; redirects are never followed."""

    def __init__(self, user, password, cafile):
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.auth = "Basic " + token
        self.context = ssl.create_default_context(cafile=cafile)
        self.conns = {}

    def _conn(self, scheme, netloc):
        key = (scheme, netloc)
        conn = self.conns.get(key)
        if conn is None:
            if scheme == "https":
                conn = http.client.HTTPSConnection(netloc, timeout=60, context=self.context)
            elif scheme == "http":
                conn = http.client.HTTPConnection(netloc, timeout=60)
            else:
                raise CheckError(f"unsupported URL scheme {scheme!r}")
            self.conns[key] = conn
        return conn

    def request(self, method, url, body=None, content_type=None):
        parts = urllib.parse.urlsplit(url)
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        headers = {"Authorization": self.auth, "Accept": "application/json"}
        if content_type:
            headers["Content-Type"] = content_type
        for attempt in range(2):
            conn = self._conn(parts.scheme, parts.netloc)
            try:
                conn.request(method, target, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                break
            except (http.client.HTTPException, OSError):
                # a kept-alive connection the server closed: one fresh try
                conn.close()
                self.conns.pop((parts.scheme, parts.netloc), None)
                if attempt == 1:
                    raise
        if resp.status // 100 != 2:
            raise CheckError(f"{method} {url}: HTTP {resp.status}: {data[:300]!r}")
        return data


class Account:
    def __init__(self, args):
        self.http = Connection(args.user, args.password, args.cafile)
        session = json.loads(self.http.request("GET", args.session_url))
        base = args.session_url
        self.api_url = urllib.parse.urljoin(base, session["apiUrl"])
        self.download_url = urllib.parse.urljoin(base, session["downloadUrl"])
        self.upload_url = urllib.parse.urljoin(base, session["uploadUrl"])
        self.account_id = session["primaryAccounts"][MAIL]
        core = session.get("capabilities", {}).get(CORE, {})
        self.max_get = max(1, min(int(core.get("maxObjectsInGet", 500)), 500))
        self.max_set = max(1, min(int(core.get("maxObjectsInSet", 500)), 500))

    def call(self, name, arguments):
        arguments = dict(arguments, accountId=self.account_id)
        body = json.dumps({"using": [CORE, MAIL], "methodCalls": [[name, arguments, "c"]]})
        answer = json.loads(self.http.request("POST", self.api_url, body.encode(), "application/json"))
        for resp_name, resp_args, tag in answer.get("methodResponses", []):
            if tag != "c":
                continue
            if resp_name == "error":
                raise CheckError(f"{name}: {json.dumps(resp_args)}")
            if resp_name == name:
                return resp_args
        raise CheckError(f"{name}: no answer in {answer!r}")

    def mailboxes(self):
        found = self.call("Mailbox/get", {"ids": None, "properties": ["name", "parentId", "role"]})
        by_id = {m["id"]: m for m in found["list"]}

        def path(mailbox_id):
            names, seen = [], set()
            current = mailbox_id
            while current is not None:
                if current in seen or current not in by_id:
                    raise CheckError(f"broken mailbox parent chain at {current}")
                seen.add(current)
                names.append(by_id[current]["name"])
                current = by_id[current].get("parentId")
            return "/".join(reversed(names))

        return [{"id": m["id"], "path": path(m["id"]), "role": m.get("role"), "depth": path(m["id"]).count("/")}
                for m in found["list"]]

    def email_ids(self):
        # position paging; a query state that moves under us restarts the listing a few times
        for _ in range(5):
            ids, position, state = [], 0, None
            while True:
                page = self.call("Email/query", {"position": position, "limit": self.max_get,
                                                 "sort": [{"property": "receivedAt", "isAscending": True}],
                                                 "calculateTotal": True})
                if state is None:
                    state = page.get("queryState")
                elif page.get("queryState") != state:
                    break
                ids.extend(page["ids"])
                position += len(page["ids"])
                total = page.get("total")
                if not page["ids"] or (total is not None and position >= total):
                    return ids
        raise CheckError("Email/query state kept changing while paging")

    def emails(self):
        paths = {m["id"]: m["path"] for m in self.mailboxes()}
        ids = self.email_ids()
        props = ["mailboxIds", "messageId", "blobId", "size", "keywords", "receivedAt"]
        for start in range(0, len(ids), self.max_get):
            chunk = ids[start:start + self.max_get]
            got = self.call("Email/get", {"ids": chunk, "properties": props})
            if got.get("notFound"):
                raise CheckError(f"Email/get: not found {got['notFound']}")
            for e in got["list"]:
                yield {
                    "id": e["id"],
                    "mailboxes": sorted(paths.get(m, "?" + m) for m, on in e.get("mailboxIds", {}).items() if on),
                    "messageId": e.get("messageId") or [],
                    "sha256": hashlib.sha256(self.download(e["blobId"])).hexdigest(),
                    "size": e.get("size"),
                    "keywords": sorted(k for k, on in (e.get("keywords") or {}).items() if on),
                    "receivedAt": e.get("receivedAt"),
                }

    def download(self, blob_id):
        values = {"accountId": self.account_id, "blobId": blob_id, "type": "application/octet-stream",
                  "name": "message.eml"}
        url = self.download_url
        for key, value in values.items():
            url = url.replace("{" + key + "}", urllib.parse.quote(value, safe=""))
        return self.http.request("GET", url)

    def import_inbox(self, data, keywords, received_at):
        url = self.upload_url.replace("{accountId}", urllib.parse.quote(self.account_id, safe=""))
        blob = json.loads(self.http.request("POST", url, data, "message/rfc822"))["blobId"]
        inbox = next(m["id"] for m in self.mailboxes() if m["role"] == "inbox")
        result = self.call("Email/import", {"emails": {"e": {
            "blobId": blob, "mailboxIds": {inbox: True}, "keywords": {k: True for k in keywords},
            "receivedAt": received_at}}})
        created = (result.get("created") or {}).get("e")
        if created is None:
            raise CheckError(f"Email/import: {json.dumps(result.get('notCreated'))}")
        return created["id"]

    def destroy(self, ids):
        result = self.call("Email/set", {"destroy": ids})
        if result.get("notDestroyed") or sorted(result.get("destroyed") or []) != sorted(ids):
            raise CheckError(f"Email/set: not destroyed {json.dumps(result.get('notDestroyed'))}")

    def wipe(self):
        ids = self.email_ids()
        for start in range(0, len(ids), self.max_set):
            result = self.call("Email/set", {"destroy": ids[start:start + self.max_set]})
            if result.get("notDestroyed"):
                raise CheckError(f"Email/set: not destroyed {result['notDestroyed']}")
        # children before their parents
        doomed = sorted((m for m in self.mailboxes() if not m["role"]), key=lambda m: -m["depth"])
        # A server that keeps destroyed mailboxes under their name and the second would collide
        # when one of the same name is destroyed again within that second: a unique name first.
        if doomed:
            result = self.call("Mailbox/set", {"update": {m["id"]: {"name": "wiped-" + uuid.uuid4().hex}
                                                          for m in doomed}})
            if result.get("notUpdated"):
                raise CheckError(f"Mailbox/set: not renamed {result['notUpdated']}")
        for m in doomed:
            result = self.call("Mailbox/set", {"destroy": [m["id"]], "onDestroyRemoveEmails": True})
            if result.get("notDestroyed"):
                raise CheckError(f"Mailbox/set: {m['path']} not destroyed {result['notDestroyed']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--session-url", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--cafile")
    parser.add_argument("verb", choices=["emails", "mailboxes", "wipe", "import", "destroy"])
    parser.add_argument("file", nargs="?")
    parser.add_argument("--received-at")
    parser.add_argument("--keyword", action="append", default=[])
    parser.add_argument("--id", action="append", default=[])
    args = parser.parse_args()
    try:
        account = Account(args)
        out = sys.stdout
        if args.verb == "emails":
            for e in account.emails():
                out.write(json.dumps(e, ensure_ascii=False, sort_keys=True) + "\n")
        elif args.verb == "mailboxes":
            for m in account.mailboxes():
                out.write(json.dumps({"id": m["id"], "path": m["path"], "role": m["role"]},
                                     ensure_ascii=False, sort_keys=True) + "\n")
        elif args.verb == "destroy":
            account.destroy(args.id)
        elif args.verb == "import":
            with open(args.file, "rb") as f:
                out.write(account.import_inbox(f.read(), args.keyword, args.received_at) + "\n")
        else:
            account.wipe()
        out.flush()
    except (CheckError, OSError, http.client.HTTPException, ValueError, KeyError) as e:
        print(f"jmap_check: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
