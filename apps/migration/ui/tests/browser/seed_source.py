"""Fills one user's mailbox on an IMAP server for the page's migration flow.

python3 -I -B seed_source.py --host H --port P --ca FILE --user U --password W [--refused]
                          [--stacks N] [--large MIB]

Makes the folders Projecten, Projecten/Ärger and Bulk (nested, one name outside ASCII), wiping
them first, with a few messages each; --refused adds two messages with a header name that holds
a blank, which the source keeps and the destination refuses to import. --stacks adds the folders
"Stapel 01" .. "Stapel N", every other one empty, the rest with two messages; --large puts one
message of about that many MiB in Bulk.
"""

import argparse
import imaplib
import re
import ssl
import uuid


def utf7(name):
    """Modified UTF-7 of IMAP folder names (only what the names here need)."""
    out, pending = [], ""

    def flush():
        nonlocal pending
        if pending:
            import base64
            b = base64.b64encode(pending.encode("utf-16-be")).decode().rstrip("=").replace("/", ",")
            out.append("&" + b + "-")
            pending = ""

    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            pending += ch
    flush()
    return "".join(out)


def message(n, folder, extra=()):
    lines = [
        *extra,
        "From: kim@example.test",
        "To: erin@example.test",
        "Subject: %s %d" % (folder, n),
        "Message-ID: <%s-%d@example.test>" % (uuid.uuid4().hex, n),
        "Date: Tue, 15 Dec 2026 10:%02d:00 +0000" % (n % 60),
        "",
        "body %d of %s" % (n, folder),
        "",
    ]
    return "\r\n".join(lines).encode()


def large(mib):
    line = ("x" * 76 + "\r\n").encode()
    body = line * (mib * 1024 * 1024 // len(line))
    head = (
        "From: kim@example.test\r\nTo: erin@example.test\r\nSubject: Groot\r\n"
        "Message-ID: <%s-large@example.test>\r\nDate: Tue, 15 Dec 2026 11:00:00 +0000\r\n\r\n"
        % uuid.uuid4().hex
    ).encode()
    return head + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--bulk", type=int, default=40)
    ap.add_argument("--refused", action="store_true")
    ap.add_argument("--stacks", type=int, default=0)
    ap.add_argument("--large", type=int, default=0)
    args = ap.parse_args()
    conn = imaplib.IMAP4_SSL(args.host, args.port, ssl_context=ssl.create_default_context(cafile=args.ca))
    conn.login(args.user, args.password)
    typ, listing = conn.list()
    sep = "/"
    for line in listing or []:
        m = re.match(rb'\(.*?\) "(.)"', line or b"")
        if m:
            sep = m.group(1).decode()
            break
    folders = ["Projecten", "Projecten" + sep + "Ärger", "Bulk"]
    stacks = ["Stapel %02d" % n for n in range(1, 21)]
    for folder in reversed(folders + stacks):
        conn.delete('"%s"' % utf7(folder))
    stacks = stacks[: args.stacks]
    folders += stacks
    for folder in folders:
        typ, _ = conn.create('"%s"' % utf7(folder))
        assert typ == "OK", "cannot create %s" % folder
    counts = {folders[0]: 3, folders[1]: 2, folders[2]: args.bulk}
    for n, folder in enumerate(stacks):
        counts[folder] = 0 if n % 2 else 2
    for folder, count in counts.items():
        for n in range(count):
            conn.append('"%s"' % utf7(folder), "(\\Seen)", None, message(n, folder))
    if args.large:
        conn.append('"%s"' % utf7(folders[2]), "(\\Seen)", None, large(args.large))
    if args.refused:
        for n, header in ((98, "Bad Name: x"), (99, "X-Bad\x01Name: x")):
            conn.append('"%s"' % utf7(folders[1]), "()", None, message(n, "refused", [header]))
    conn.logout()
    print(sep)


if __name__ == "__main__":
    main()
