#!/usr/bin/python3
"""Moves one message between two folders of an IMAP mailbox by UID MOVE, as another client of
the mailbox would while the program is stopped: the message gets a new UID where it arrives.

Standard library only; shares no code with the program. The password comes from the
environment (IMAP_MOVE_PASSWORD), never the command line.

  imap_move.py --host H --port P --cafile CA --user U MESSAGE-ID FROM TO
"""
import argparse
import imaplib
import os
import ssl
import sys


def check(result, what):
    status, data = result
    if status != "OK":
        sys.exit("%s failed: %r" % (what, data))
    return data


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cafile", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("message_id")
    ap.add_argument("source")
    ap.add_argument("target")
    args = ap.parse_args()
    context = ssl.create_default_context(cafile=args.cafile)
    imap = imaplib.IMAP4_SSL(args.host, args.port, ssl_context=context)
    imap.login(args.user, os.environ["IMAP_MOVE_PASSWORD"])
    check(imap.select('"%s"' % args.source), "SELECT")
    uids = check(imap.uid("SEARCH", None, "HEADER", "Message-ID", args.message_id),
                 "SEARCH")[0].split()
    if len(uids) != 1:
        sys.exit("%s is not once in %s: %r" % (args.message_id, args.source, uids))
    check(imap.uid("MOVE", uids[0].decode(), '"%s"' % args.target), "MOVE")
    imap.logout()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (imaplib.IMAP4.error, OSError, KeyError) as e:
        sys.exit("imap_move: %s" % e)
