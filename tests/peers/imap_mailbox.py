#!/usr/bin/python3
"""A second IMAP client for synchronization tests: resets, seeds and changes one mailbox, and
prints its whole state for comparison with what the program stored.

Standard library only; shares no code with the program.

Commands:
  reset     delete every folder but INBOX and every message
  seed      nested, non-ASCII and unsubscribed folders; messages with every flag and keywords
  change    append, flag, move between folders, expunge, rename a folder
  recreate  delete and recreate "Projects" (a new UIDVALIDITY) holding one new message
  dump      one line per folder "F<TAB>path" and per message
            "M<TAB>path<TAB>message-id<TAB>flags and keywords, sorted", all lines sorted
"""
import argparse
import base64
import imaplib
import re
import ssl
import sys

SYSTEM = {"\\seen": "seen", "\\flagged": "flagged", "\\answered": "answered",
          "\\draft": "draft", "\\deleted": "deleted", "$forwarded": "forwarded",
          "$junk": "junk"}


def encode_name(name):
    """Modified UTF-7 of RFC 3501, section 5.1.3."""
    out, pending = [], []

    def flush():
        if pending:
            raw = "".join(pending).encode("utf-16-be")
            out.append("&" + base64.b64encode(raw).decode().rstrip("=").replace("/", ",") + "-")
            pending.clear()
    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            pending.append(ch)
    flush()
    return "".join(out)


def decode_name(name):
    def one(m):
        text = m.group(1)
        if not text:
            return "&"
        text = text.replace(",", "/")
        text += "=" * (-len(text) % 4)
        return base64.b64decode(text).decode("utf-16-be")
    return re.sub(r"&([^-]*)-", one, name)


def quoted(name):
    return '"%s"' % encode_name(name).replace("\\", "\\\\").replace('"', '\\"')


def check(result, what):
    status, data = result
    if status != "OK":
        sys.exit("%s failed: %r" % (what, data))
    return data


def mailboxes(imap, command="LIST"):
    data = check(imap.list() if command == "LIST" else imap.lsub(), command)
    found = []
    for line in data:
        if not line:
            continue
        m = re.match(rb'\((.*?)\) (?:"(.*?)"|NIL) (.*)$', line)
        if not m:
            sys.exit("unexpected %s line %r" % (command, line))
        name = m.group(3).decode()
        if name.startswith('"'):
            name = name[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        delimiter = m.group(2).decode() if m.group(2) else "/"
        found.append((decode_name(name), delimiter, m.group(1).decode()))
    return found


def delimiter(imap):
    return mailboxes(imap)[0][1]


def append(imap, folder, number, flags):
    message = ("From: Seed <seed@example.test>\r\nTo: Rosa <rosa@example.test>\r\n"
               "Subject: Message %d\r\nMessage-ID: <msg%d@example.test>\r\n"
               "Date: Tue, 01 Dec 2026 10:%02d:00 +0000\r\n\r\nBody of message %d.\r\n"
               % (number, number, number % 60, number))
    check(imap.append(quoted(folder), "(%s)" % " ".join(flags), None, message.encode()),
          "APPEND")


def uid_of(imap, folder, number):
    check(imap.select(quoted(folder)), "SELECT")
    data = check(imap.uid("SEARCH", None, "HEADER", "Message-ID",
                          "<msg%d@example.test>" % number), "SEARCH")
    uids = data[0].split()
    if len(uids) != 1:
        sys.exit("message %d not in %s" % (number, folder))
    return uids[0].decode()


def reset(imap):
    for name, _, _ in sorted(mailboxes(imap), key=lambda e: -len(e[0])):
        if name.upper() != "INBOX":
            check(imap.delete(quoted(name)), "DELETE")
    check(imap.select("INBOX"), "SELECT")
    if check(imap.search(None, "ALL"), "SEARCH")[0]:
        check(imap.store("1:*", "+FLAGS.SILENT", "(\\Deleted)"), "STORE")
        check(imap.expunge(), "EXPUNGE")


def seed(imap):
    d = delimiter(imap)
    for name in ["Projects", "Projects" + d + "Älpha", "Unsubscribed"]:
        check(imap.create(quoted(name)), "CREATE")
        check(imap.subscribe(quoted(name)), "SUBSCRIBE")
    check(imap.unsubscribe(quoted("Unsubscribed")), "UNSUBSCRIBE")
    append(imap, "INBOX", 1, ["\\Seen"])
    append(imap, "INBOX", 2, ["\\Flagged", "\\Answered", "$Forwarded"])
    append(imap, "INBOX", 3, ["\\Draft", "\\Deleted", "work", "$Junk"])
    append(imap, "Projects", 4, ["\\Seen", "urgent"])
    append(imap, "Projects" + d + "Älpha", 5, [])
    append(imap, "Unsubscribed", 6, ["\\Seen"])


def change(imap):
    d = delimiter(imap)
    append(imap, "INBOX", 7, [])
    uid = uid_of(imap, "INBOX", 1)
    check(imap.uid("STORE", uid, "+FLAGS", "(\\Flagged later)"), "STORE")
    uid = uid_of(imap, "INBOX", 2)
    check(imap.uid("MOVE", uid, quoted("Projects")), "MOVE")
    uid = uid_of(imap, "Projects", 4)
    check(imap.uid("STORE", uid, "+FLAGS.SILENT", "(\\Deleted)"), "STORE")
    check(imap.expunge(), "EXPUNGE")
    check(imap.rename(quoted("Projects" + d + "Älpha"), quoted("Projects" + d + "Béta")),
          "RENAME")
    check(imap.subscribe(quoted("Projects" + d + "Béta")), "SUBSCRIBE")


def recreate(imap):
    check(imap.select(quoted("Projects")), "SELECT")
    check(imap.store("1:*", "+FLAGS.SILENT", "(\\Deleted)"), "STORE")
    check(imap.expunge(), "EXPUNGE")
    check(imap.close(), "CLOSE")
    check(imap.rename(quoted("Projects"), quoted("Old projects")), "RENAME")
    check(imap.create(quoted("Projects")), "CREATE")
    check(imap.subscribe(quoted("Projects")), "SUBSCRIBE")
    append(imap, "Projects", 8, ["\\Seen"])


def dump(imap):
    lines = []
    for name, _, attributes in mailboxes(imap):
        if "\\noselect" in attributes.lower():
            continue
        lines.append("F\t%s" % name)
        check(imap.select(quoted(name), readonly=True), "SELECT")
        data = []
        if check(imap.uid("SEARCH", None, "ALL"), "SEARCH")[0]:
            data = check(imap.uid("FETCH", "1:*",
                                  "(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"), "FETCH")
        for part in data:
            if not isinstance(part, tuple):
                continue
            flags = re.search(rb"FLAGS \((.*?)\)", part[0]).group(1).decode().split()
            words = sorted(SYSTEM.get(f.lower(), f) for f in flags if f.lower() != "\\recent")
            mid = re.search(rb"<([^>]*)>", part[1]).group(1).decode()
            lines.append("M\t%s\t%s\t%s" % (name, mid, " ".join(words)))
    for line in sorted(lines):
        print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cafile", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("command", choices=["reset", "seed", "change", "recreate", "dump"])
    args = ap.parse_args()
    context = ssl.create_default_context(cafile=args.cafile)
    imap = imaplib.IMAP4_SSL(args.host, args.port, ssl_context=context)
    imap.login(args.user, args.password)
    globals()[args.command](imap)
    imap.logout()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (imaplib.IMAP4.error, OSError) as e:
        sys.exit("imap_mailbox: %s" % e)
