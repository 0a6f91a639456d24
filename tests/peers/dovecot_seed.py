"""Fills a Dovecot test user's mailbox with a known set of folders and messages over IMAPS.

Usage: python3 -I -B dovecot_seed.py --env DIR/peer.env [--user alice] [--bulk N] [--manifest FILE]
       python3 -I -B dovecot_seed.py --env DIR/peer.env --user ivan --pop3-maildrop N [--big-mib M]

The user's Maildir is wiped first, so UIDs are 1..n in the order below on every run (UIDVALIDITY is
new each time). A JSON manifest records what was stored, with the sha256 of the exact bytes.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys

UTC = datetime.timezone.utc
OFFSETS = [datetime.timedelta(hours=-5), datetime.timedelta(hours=1),
           datetime.timedelta(hours=5, minutes=30), datetime.timedelta(0)]
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value
    return env


def mutf7(name):
    """IMAP modified UTF-7 (RFC 3501 5.1.3)."""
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


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def imap_date(moment):
    off = moment.utcoffset()
    minutes = int(off.total_seconds() // 60)
    sign = "+" if minutes >= 0 else "-"
    minutes = abs(minutes)
    return '"%02d-%s-%04d %02d:%02d:%02d %s%02d%02d"' % (
        moment.day, MONTHS[moment.month - 1], moment.year, moment.hour, moment.minute, moment.second,
        sign, minutes // 60, minutes % 60)


def rfc2822(moment):
    return moment.astimezone(UTC).strftime("%a, %d %b %Y %H:%M:%S +0000")


class Imap:
    def __init__(self, env):
        context = ssl.create_default_context(cafile=env["CA_FILE"])
        raw = socket.create_connection((env["HOST"], int(env["IMAPS_PORT"])), timeout=60)
        self.sock = context.wrap_socket(raw, server_hostname=env["TLS_NAME"])
        self.buf = b""
        self.counter = 0
        greeting = self.line()
        if not greeting.startswith(b"* OK"):
            raise RuntimeError("unexpected greeting %r" % greeting)

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def run(self, *parts):
        """Sends one command; bytes parts are sent as LITERAL+ literals. Returns the tagged line."""
        self.counter += 1
        tag = b"s%d" % self.counter
        data = [tag, b" "]
        for part in parts:
            if isinstance(part, bytes):
                data.append(b"{%d+}\r\n" % len(part))
                data.append(part)
            else:
                data.append(part.encode("utf-8"))
        data.append(b"\r\n")
        self.sock.sendall(b"".join(data))
        while True:
            line = self.line()
            literal = re.search(rb"\{(\d+)\}$", line)
            if literal:
                need = int(literal.group(1))
                while len(self.buf) < need:
                    self.buf += self.sock.recv(65536)
                self.buf = self.buf[need:]
                continue
            if line.startswith(tag + b" "):
                text = line[len(tag) + 1:].decode("utf-8", "replace")
                if not text.startswith("OK"):
                    raise RuntimeError("%s failed: %s" % (parts[0][:40], text))
                return text


class Message:
    def __init__(self, subject, body, flags=(), headers=(), date_header=True, raw=None,
                 charset="utf-8", encoding="8bit", encoded_subject=None):
        self.subject = subject
        self.body = body
        self.flags = list(flags)
        self.headers = list(headers)
        self.date_header = date_header
        self.raw = raw
        self.charset = charset
        self.encoding = encoding
        self.encoded_subject = encoded_subject


def render(msg, message_id, when):
    if msg.raw is not None:
        head = ("Message-ID: <%s>\r\n" % message_id).encode()
        if msg.date_header:
            head += ("Date: %s\r\n" % rfc2822(when - datetime.timedelta(minutes=3))).encode()
        return head + msg.raw
    lines = ["From: %s" % dict(msg.headers).get("From", "Seed Sender <sender@example.test>"),
             "To: Alice <alice@example.test>",
             "Subject: %s" % (msg.encoded_subject or msg.subject),
             "Message-ID: <%s>" % message_id]
    if msg.date_header:
        lines.append("Date: %s" % rfc2822(when - datetime.timedelta(minutes=3)))
    lines += ["%s: %s" % kv for kv in msg.headers if kv[0] != "From"]
    if not any(k.lower() == "content-type" for k, _ in msg.headers):
        lines += ["MIME-Version: 1.0",
                  "Content-Type: text/plain; charset=%s" % msg.charset,
                  "Content-Transfer-Encoding: %s" % msg.encoding]
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")
    body = msg.body if isinstance(msg.body, bytes) else msg.body.encode(msg.charset)
    return head + body


def big_attachment(size):
    # deterministic bytes: sha256 chain
    out, seed = [], b"quillmere-seed"
    for _ in range((size + 31) // 32):
        seed = hashlib.sha256(seed).digest()
        out.append(seed)
    data = b"".join(out)[:size]
    encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return (b"MIME-Version: 1.0\r\n"
            b"From: Seed Sender <sender@example.test>\r\nTo: Alice <alice@example.test>\r\n"
            b"Subject: Large attachment\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            b"--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the attachment.\r\n"
            b"--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            b"Content-Disposition: attachment; filename=\"data.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + encoded + b"--b1--\r\n")


BROKEN_MIME = (
    b"From: Broken <broken@example.test>\r\nTo: Alice <alice@example.test>\r\n"
    b"Subject: Broken MIME\r\nMIME-Version: 1.0\r\n"
    b"This header line has no colon\r\n"
    b"Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    b"--outer\r\nContent-Type: text/plain; charset=unknown-8bit\r\n\r\nCaf\xe9 \xff\xfe raw bytes\r\n"
    b"--outer\r\nContent-Type: application/octet-stream\r\n"
    b"Content-Disposition: attachment; filename=\"=?UTF-8?B?broken===?=.bin\"\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\n!!!not*base64***\r\n"
    b"--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
    b"--inner\r\nContent-Type: text/plain\r\n\r\ninner part, never closed")


def fixture():
    # (display name, subscribed, messages); parents come before their children
    utf8_subject = "Gr\u00fc\u00dfe aus K\u00f6ln"
    return [
        ("INBOX", True, [
            Message("Unread message", "Nothing read yet.\r\n"),
            Message("Seen message", "Read.\r\n", ["\\Seen"]),
            Message("Flagged message", "Important.\r\n", ["\\Seen", "\\Flagged"]),
            Message("Answered message", "Replied to.\r\n", ["\\Seen", "\\Answered"]),
            Message("Forwarded message", "Passed on.\r\n", ["\\Seen", "$Forwarded"]),
            Message("Custom keyword", "Tagged.\r\n", ["\\Seen", "ProjectX"]),
            Message(utf8_subject, "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 10 \u20ac f\u00fcr Spa\u00df. "
                    "\u00c6r\u00f8, \u00bd, \u2713, \u65e5\u672c\u8a9e.\r\n", ["\\Seen"],
                    headers=[("From", "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.test>")],
                    encoded_subject="=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?="),
            Message("Latin-1 body", "Caf\u00e9 cr\u00e8me, na\u00efve \u00e0 la carte.\r\n",
                    charset="iso-8859-1"),
            Message("No Date header", "This message has no Date: header.\r\n", date_header=False),
            Message("Large attachment", None, ["\\Seen"], raw=big_attachment(1024 * 1024)),
            Message("Broken MIME", None, raw=BROKEN_MIME),
            Message("Deleted, not expunged", "Gone soon.\r\n", ["\\Seen", "\\Deleted"]),
        ]),
        ("Sent", True, [Message("Sent one", "First sent.\r\n", ["\\Seen"]),
                        Message("Sent two", "Second sent.\r\n", ["\\Seen"])]),
        ("Drafts", True, [Message("Draft", "Unfinished.\r\n", ["\\Draft"])]),
        ("Trash", True, [Message("Thrown away", "Trash.\r\n", ["\\Seen"])]),
        ("Junk", True, [Message("Win a prize", "Spam.\r\n", ["$Junk"])]),
        ("Archive", True, [Message("Archived", "Old.\r\n", ["\\Seen"])]),
        ("Archive/2023", True, [Message("Archived 2023 a", "Older.\r\n", ["\\Seen"]),
                                Message("Archived 2023 b", "Older still.\r\n", ["\\Seen", "\\Flagged"])]),
        ("Projecten", True, [Message("Project plan", "Plan.\r\n", ["\\Seen"]),
                             Message("Project notes", "Notes.\r\n")]),
        ("Projecten/\u00c4rger", True, [Message("\u00c4rger one", "Trouble.\r\n", ["\\Seen"],
                                                encoded_subject="=?UTF-8?Q?=C3=84rger_one?="),
                                        Message("Trouble two", "More trouble.\r\n", ["\\Seen", "ProjectX"]),
                                        Message("Trouble three", "Unread trouble.\r\n")]),
        ("Projecten/2024 Q1", True, [Message("Quarter report", "Q1.\r\n", ["\\Seen"])]),
        ("Reports & Stats", True, [Message("Statistics", "Numbers.\r\n", ["\\Seen"])]),
        ("Leeg", True, []),
        ("Niet geabonneerd", False, [Message("Hidden folder", "Not subscribed.\r\n", ["\\Seen"])]),
    ]


# ---- POP3 maildrop (--pop3-maildrop): INBOX only, read back over POP3S for the manifest ----

OBSOLETE_DATES = ["1 Jan 99 10:00:00 EST", "Sun, 14 Mar 2021 01:02:03 GMT",
                  "Mon, 6 Sep 2021 23:59:59 -0930", "2 Feb 2022 08:00 +0100"]


def pop3_messages(count, big_mib):
    """Small messages of several kinds, and one of big_mib MiB (none when 0)."""
    out = []
    for i in range(1, count + 1):
        kind = i % 10
        headers = []
        date_header = True
        if kind != 3:  # no Received header every tenth message
            when = OBSOLETE_DATES[i % len(OBSOLETE_DATES)] if kind == 5 else \
                "Tue, %d Mar 2023 %02d:%02d:00 +0000" % (1 + i % 28, i % 24, i % 60)
            headers.append(("Received", "from relay.example.test by mail.example.test; " + when))
        if kind == 4:
            date_header = False
        if kind == 6:  # neither Received nor Date
            date_header = False
            headers = []
        body = "POP3 message %d.\r\n" % i
        charset = "utf-8"
        if kind == 1:
            body = "Gr\u00fc\u00dfe %d aus K\u00f6ln \u2014 10 \u20ac, \u65e5\u672c\u8a9e.\r\n" % i
        elif kind == 2:
            body = "Caf\u00e9 %d cr\u00e8me, na\u00efve.\r\n" % i
            charset = "iso-8859-1"
        elif kind == 7:
            body = "Dots follow.\r\n.\r\n..\r\n.hidden line %d\r\n. \r\n...\r\nend\r\n" % i
        out.append(Message("POP3 %d" % i, body, headers=headers, date_header=date_header,
                           charset=charset))
    if big_mib:
        out.append(Message("Very large attachment", None, raw=big_attachment(big_mib << 20)))
    return out


class Pop3:
    """A bare POP3S reader that keeps the message bytes as they come (after unstuffing)."""

    def __init__(self, env, user, password):
        context = ssl.create_default_context(cafile=env["CA_FILE"])
        raw = socket.create_connection((env["HOST"], int(env["POP3S_PORT"])), timeout=120)
        self.sock = context.wrap_socket(raw, server_hostname=env["TLS_NAME"])
        self.file = self.sock.makefile("rb")
        self.status()
        self.command("USER " + user)
        self.command("PASS " + password)

    def status(self):
        line = self.file.readline()
        if not line.startswith(b"+OK"):
            raise RuntimeError("POP3 answered %r" % line[:80])
        return line

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.status()

    def multiline(self, text):
        self.command(text)
        body = []
        while True:
            line = self.file.readline()
            if line in (b".\r\n", b".\n"):
                return b"".join(body)
            body.append(line[1:] if line.startswith(b"..") else line)

    def listing(self):
        sizes = dict(l.split() for l in self.multiline("LIST").decode().splitlines())
        uidls = [l.split() for l in self.multiline("UIDL").decode().splitlines()]
        return [(int(n), uid, int(sizes[n])) for n, uid in uidls]

    def quit(self):
        self.command("QUIT")
        self.sock.close()


def message_id_of(data):
    head = data.split(b"\r\n\r\n", 1)[0]
    m = re.search(rb"(?im)^message-id:\s*(<[^>\r\n]*>)", head)
    return m.group(1).decode() if m else None


def pop3_manifest(env, user, password):
    pop = Pop3(env, user, password)
    entries = []
    for number, uid, size in pop.listing():
        data = pop.multiline("RETR %d" % number)
        entries.append({"uidl": uid, "size": size, "retr_size": len(data),
                        "sha256": hashlib.sha256(data).hexdigest(),
                        "message_id": message_id_of(data)})
    pop.quit()
    return entries


def append_uids(text):
    m = re.search(r"\[APPENDUID (\d+) ([\d:,]+)\]", text)
    if not m:
        raise RuntimeError("no APPENDUID in %r" % text)
    uids = []
    for part in m.group(2).split(","):
        lo, _, hi = part.partition(":")
        uids += list(range(int(lo), int(hi or lo) + 1))
    return int(m.group(1)), uids


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--env", required=True)
    ap.add_argument("--user", default="alice")
    ap.add_argument("--bulk", type=int, default=0, help="extra small messages in folder Bulk")
    ap.add_argument("--manifest")
    ap.add_argument("--pop3-maildrop", type=int, default=0,
                    help="fill INBOX with N POP3 test messages instead of the default set")
    ap.add_argument("--big-mib", type=int, default=0, help="with --pop3-maildrop: one message of M MiB")
    ap.add_argument("--tag", default="", help="with --pop3-maildrop: put into every Message-ID, "
                    "so that the bytes differ from an earlier seeding")
    args = ap.parse_args()
    if not re.fullmatch(r"[a-z][a-z0-9_-]*", args.user):
        sys.exit("invalid user name %r" % args.user)
    if not re.fullmatch(r"[A-Za-z0-9-]*", args.tag):
        sys.exit("invalid tag %r" % args.tag)
    env = read_env(args.env)
    password = env.get(args.user.upper() + "_PASS")
    if password is None:
        sys.exit("unknown user %s" % args.user)
    manifest_path = args.manifest or os.path.join(os.path.dirname(os.path.abspath(args.env)),
                                                  "seed-%s.json" % args.user)

    subprocess.run(["doveadm", "-c", env["DOVECOT_CONF"], "kick", args.user],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    shutil.rmtree(os.path.join(env["MAIL_DIR"], args.user), ignore_errors=True)

    imap = Imap(env)
    imap.run("LOGIN ", quoted(args.user), " ", quoted(password))
    folders = fixture()
    if args.pop3_maildrop:
        folders = [("INBOX", True, pop3_messages(args.pop3_maildrop, args.big_mib))]
    if args.bulk:
        folders.append(("Bulk", True, [Message("Bulk %d" % i, "Bulk message %d.\r\n" % i, ["\\Seen"] if i % 2 else [])
                                       for i in range(1, args.bulk + 1)]))
    special = {"INBOX", "Sent", "Drafts", "Trash", "Junk", "Archive"}
    base = datetime.datetime(2023, 3, 2, 9, 0, tzinfo=UTC)
    counter = 0
    out = []
    for display, subscribed, messages in folders:
        name = mutf7(display)
        if display not in special:
            imap.run("CREATE ", quoted(name))
            if subscribed:
                imap.run("SUBSCRIBE ", quoted(name))
        entries = []
        uidvalidity = None
        for start in range(0, len(messages), 500):
            chunk = messages[start:start + 500]
            parts = ["APPEND ", quoted(name)]
            for msg in chunk:
                counter += 1
                offset = OFFSETS[counter % len(OFFSETS)]
                when = (base + datetime.timedelta(days=counter // 24, hours=counter % 24, minutes=counter % 60)
                        ).astimezone(datetime.timezone(offset))
                message_id = "seed-%s%s-%05d@example.test" % (
                    args.user, "-" + args.tag if args.tag else "", counter)
                data = render(msg, message_id, when)
                parts += [" (", " ".join(msg.flags), ") ", imap_date(when), " ", data]
                entries.append({"subject": msg.subject, "message_id": "<%s>" % message_id, "flags": msg.flags,
                                "internal_date": when.isoformat(), "size": len(data),
                                "sha256": hashlib.sha256(data).hexdigest()})
            uidvalidity, uids = append_uids(imap.run(*parts))
            for entry, uid in zip(entries[start:], uids):
                entry["uid"] = uid
        out.append({"name": name, "display_name": display, "subscribed": subscribed,
                    "uidvalidity": uidvalidity, "messages": entries})
    imap.run("LOGOUT")
    manifest = {"user": args.user, "folders": out}
    if args.pop3_maildrop:
        manifest["pop3"] = pop3_manifest(env, args.user, password)
    tmp = manifest_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)
    os.replace(tmp, manifest_path)
    print(manifest_path)


if __name__ == "__main__":
    main()
