#!/usr/bin/python3
"""Reads one IMAP folder on its own, for tests that check a mail transfer's source.

Standard library only; shares no code with the program. Prints one JSON line per message of
the folder: uid, size and sha256 of BODY.PEEK[]. A folder that does not exist prints nothing and
exits 2. Any other failure exits 1 with a message on stderr.
"""
import argparse
import hashlib
import imaplib
import json
import re
import ssl
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cafile", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--folder", required=True)
    args = ap.parse_args()
    context = ssl.create_default_context(cafile=args.cafile)
    imap = imaplib.IMAP4_SSL(args.host, args.port, ssl_context=context)
    imap.login(args.user, args.password)
    status, _ = imap.select('"%s"' % args.folder, readonly=True)
    if status != "OK":
        return 2
    status, data = imap.uid("SEARCH", None, "ALL")
    if status != "OK":
        sys.exit("SEARCH failed")
    uids = data[0].split() if data and data[0] else []
    for uid in uids:
        status, parts = imap.uid("FETCH", uid, "(BODY.PEEK[])")
        if status != "OK":
            sys.exit("FETCH %s failed" % uid.decode())
        body = None
        for part in parts:
            if isinstance(part, tuple) and re.search(rb"BODY\[\]", part[0]):
                body = part[1]
        if body is None:
            sys.exit("FETCH %s without a body" % uid.decode())
        print(json.dumps({"uid": int(uid), "size": len(body),
                          "sha256": hashlib.sha256(body).hexdigest()}))
    imap.logout()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (imaplib.IMAP4.error, OSError) as e:
        sys.exit("imap_check: %s" % e)
