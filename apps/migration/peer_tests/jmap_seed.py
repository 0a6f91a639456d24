#!/usr/bin/env python3
"""Fills a Cyrus mail account with a known set of messages, in bulk.

  jmap_seed.py --session-url URL --user U --password P [--cafile F] --checker PATH
               --imap-port PORT [--count N]

Empties the account first (the JMAP checker's `wipe`), then makes a nested folder tree with
non-ASCII names and appends N messages over IMAP (STARTTLS), one MULTIAPPEND per folder (JMAP uploads
store each blob on its own and are many times slower). Identical bytes in two folders are one
JMAP Email in two mailboxes. Some messages carry keywords, a few are large. Prints the number
of messages made. Standard library only.
"""

import argparse
import base64
import os
import socket
import ssl
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "peers"))
from dovecot_seed import mutf7  # noqa: E402

FOLDERS = ["INBOX", "Archive", "Sent", "Projekte", "Projekte/Überblick",
           "Projekte/Überblick/日本語", "Reisen 2026"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


class Imap:
    def __init__(self, host, port, cafile, user, password):
        # STARTTLS on the IMAP port
        plain = socket.create_connection((host, port), timeout=120)
        greeting = plain.makefile("rb")
        greeting.readline()
        plain.sendall(b"s0 STARTTLS\r\n")
        answer = greeting.readline()
        if not answer.startswith(b"s0 OK"):
            raise RuntimeError(f"STARTTLS refused: {answer!r}")
        context = ssl.create_default_context(cafile=cafile)
        self.sock = context.wrap_socket(plain, server_hostname="localhost")
        self.lines = self.sock.makefile("rb")
        self.tag = 0
        self.command(b"LOGIN " + self.quote(user) + b" " + self.quote(password))

    @staticmethod
    def quote(text):
        return b'"' + text.encode().replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'

    def command(self, text, ok_also=()):
        self.tag += 1
        tag = b"s%d" % self.tag
        self.sock.sendall(tag + b" " + text + b"\r\n")
        while True:
            line = self.lines.readline()
            if not line:
                raise RuntimeError("IMAP connection closed")
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK") and not any(w in line for w in ok_also):
                    raise RuntimeError(f"IMAP {text[:60]!r}: {line!r}")
                return line


def message(n, size_class):
    body = f"Nachricht {n}: Grüße aus dem Testkonto.\r\n"
    if size_class == "large":
        blob = base64.encodebytes(bytes((n * 7 + i) % 256 for i in range(60000))).decode()
        body = ("--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
                "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
                "base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
                blob.replace("\n", "\r\n") + "--b--\r\n")
        ctype = 'multipart/mixed; boundary="b"'
    else:
        ctype = "text/plain; charset=utf-8"
    head = (f"From: Carol <carol@example.test>\r\nTo: frank@example.test\r\n"
            f"Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_{n}?=\r\nMessage-ID: <seed-{n}@quillmere.test>\r\n"
            f"Date: Mon, 3 Mar 2025 10:{n // 60 % 60:02d}:{n % 60:02d} +0000\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: {ctype}\r\n\r\n")
    return (head + body).encode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--session-url", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--cafile")
    p.add_argument("--checker", required=True)
    p.add_argument("--imap-port", type=int, required=True)
    p.add_argument("--count", type=int, default=300)
    args = p.parse_args()
    common = ["--session-url", args.session_url, "--user", args.user, "--password", args.password]
    if args.cafile:
        common += ["--cafile", args.cafile]
    subprocess.run([sys.executable, args.checker, *common, "wipe"], check=True)

    host = urllib.parse.urlsplit(args.session_url).hostname
    imap = Imap(host, args.imap_port, args.cafile, args.user, args.password)
    for path in FOLDERS[3:]:
        imap.command(b"CREATE " + imap.quote(mutf7(path)), ok_also=(b"exists",))

    per_folder = {path: [] for path in FOLDERS}
    for n in range(args.count):
        homes = [FOLDERS[n % len(FOLDERS)]]
        if n % 40 == 5:
            homes.append("Projekte/Überblick")
        flags = []
        if n % 3:
            flags.append("\\Seen")
        if n % 7 == 0:
            flags.append("\\Flagged")
        if n % 11 == 0:
            flags.append("projectx")
        raw = message(n, "large" if n % 50 == 7 else "small")
        when = (f"{1 + n // 1440 % 28:02d}-{MONTHS[2]}-2025 {n // 60 % 24:02d}:{n % 60:02d}:"
                f"{n * 7 % 60:02d} +0000")
        for home in dict.fromkeys(homes):
            per_folder[home].append((flags, when, raw))
    for path, items in per_folder.items():
        if not items:
            continue
        # MULTIAPPEND with non-synchronising literals: one command, one answer per folder
        parts = [b"APPEND " + imap.quote(mutf7(path))]
        for flags, when, raw in items:
            parts.append(b" (" + " ".join(flags).encode() + b") \"" + when.encode() + b"\" {" +
                         str(len(raw)).encode() + b"+}\r\n" + raw)
        imap.command(b"".join(parts))
    imap.command(b"LOGOUT", ok_also=(b"BYE",))
    print(args.count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
