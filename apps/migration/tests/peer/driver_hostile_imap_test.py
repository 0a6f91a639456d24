"""An IMAP source whose answers are hostile, migrated through the command driver.

Run inside scripts/with-keyring.sh (a private Secret Service) as
  python3 -I -B driver_hostile_imap_test.py --driver PATH --jmap PATH --work DIR

The source is the scripted IMAP server of this script (TLS on loopback). Its folder "Good"
behaves; each other folder answers in a way of its own that, taken at its word, would have the
client allocate without end:
  Huge     SELECT says "* 4294967295 EXISTS" and the search names every UID up to 4294967295;
  Many     a plain "* SEARCH" naming 3,000,000 UIDs in one line;
  Literal  the listing's FETCH announces a header literal of 4 GiB and keeps sending bytes;
and, when asked to, its list of every folder never ends. Other folders answer fewer than they
hold, each in one way, what a client taking them at their word would silently copy less of:
  WindowCompact, WindowPlain  410 messages (three listing pages); the second page's search
           (UID 201:400) is answered empty, as ESEARCH without ALL or as a plain "* SEARCH";
  Lowering     "* 0 EXISTS" (no EXPUNGE) before an empty answer to the search of every message;
  OneShort     the search of every message leaves UID 6 of 12 out;
  LeftOut      every FETCH leaves UID 6 of 12 out while the searches name it;
  ShortBody    UID 2's body comes with half its text, shorter than its RFC822.SIZE;
  ZeroValidity SELECT says UIDVALIDITY 0.
The destination is the scripted JMAP server. Checks:
1. The list of folders that never ends fails the catalog with the client's bound named, and
   fails by name the folder a run was to copy.
2. The run of all four folders ends: each hostile folder fails by its name, Good is copied
   whole. The driver is killed while Good's copy is held at the source and started again on the
   same profile: the resumed run asks no failed folder again and ends.
3. A retry of the failed folders asks them again; they fail again and the run ends.
4. A run of the folders that answer fewer than they hold: every message each folder's count
   announced is copied or failed by name (Lowering and ZeroValidity as folders with the server's
   figure, LeftOut's UID 6 alone); ShortBody is copied whole as given, with a note naming the
   message and both sizes.
Throughout, the driver's peak resident size (VmHWM) stays below 300 MiB; a sanitizer build's
quarantine of freed memory is kept small, so that the figure is what the driver holds.
"""

import argparse
import json
import os
import re
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib.request

sys.dont_write_bytecode = True  # the helpers are imported from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_accounts_test import RESULTS, run_main, check, make_ca  # noqa: E402
from driver_microsoft_test import start_fixture  # noqa: E402
from driver_pop3_test import TERMINAL, Driver, add_account, settings, wait_until, note  # noqa: E402

PEAK_LIMIT_KIB = 300 * 1024
SCENARIO = "hostile"
HOSTILE = ("Huge", "Many", "Literal")
LITERAL = re.compile(rb"\{(\d+)(\+?)\}\r\n$")
TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|\([^)]*\)|[^ ]+')
FETCH = re.compile(r"UID FETCH (\S+) \((.*)\)$", re.IGNORECASE)
ITEM = re.compile(r"BODY(?:\.PEEK)?\[[^\]]*\](?:<[\d.]+>)?|[^ ()]+", re.IGNORECASE)
DATE = "01-Dec-2026 10:00:00 +0000"


def good_message(n):
    return ("From: Ann <ann@example.org>\r\nTo: Una <una@example.test>\r\nSubject: good %d\r\n"
            "Message-ID: <good-%d@hostile.example.test>\r\n"
            "Date: Tue, 01 Dec 2026 10:0%d:00 +0000\r\n\r\nBody %d.\r\n" % (n, n, n, n)).encode()


GOOD = {uid: good_message(uid) for uid in (1, 2, 3)}
# The folders that answer fewer than they hold, and how many messages each holds.
SHORT = {"WindowCompact": 410, "WindowPlain": 410, "Lowering": 12, "OneShort": 12,
         "LeftOut": 12, "ShortBody": 3, "ZeroValidity": 3}


def short_message(folder, n):
    return ("From: Ann <ann@example.org>\r\nTo: Una <una@example.test>\r\n"
            "Subject: %s %d\r\nMessage-ID: <%s-%d@hostile.example.test>\r\n"
            "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nThe text of message %d, long enough "
            "that half of it is missed.\r\n" % (folder, n, folder.lower(), n, n)).encode()


MESSAGES = dict({"Good": GOOD}, **{
    name: {uid: short_message(name, uid) for uid in range(1, count + 1)}
    for name, count in SHORT.items()})


def unquote(token):
    if token.startswith('"'):
        return re.sub(r"\\(.)", r"\1", token[1:-1])
    return token


def in_set(uid, text, highest):
    for part in text.split(","):
        a, _, b = part.partition(":")
        low = highest if a == "*" else int(a)
        high = low if not b else (highest if b == "*" else int(b))
        if min(low, high) <= uid <= max(low, high):
            return True
    return False


def section_of(raw, section):
    head, _, _ = raw.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    upper = section.upper()
    if upper == "":
        return raw
    if upper == "HEADER":
        return head
    if upper == "TEXT":
        return raw[len(head):]
    if upper.startswith("HEADER.FIELDS ("):
        wanted = upper[len("HEADER.FIELDS ("):-1].split()
        lines = [line for line in head.split(b"\r\n")
                 if line and line.split(b":")[0].decode().upper() in wanted]
        return b"".join(line + b"\r\n" for line in lines) + b"\r\n"
    return b""


class HostileImap:
    """The scripted source. Counts each folder's SELECT and EXAMINE; while `held`, answers no
    FETCH of a whole message until `release()`."""

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.selects = {}
        self.endless_list = False
        self.listed_endless = 0   # entries of the endless list sent, over every connection
        self.released = threading.Event()
        self.released.set()
        self.unknown = []
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self):
        self.released.clear()

    def release(self):
        self.released.set()

    def selected(self, name):
        with self.lock:
            return self.selects.get(name, 0)

    def _accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(600)
            conn = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        reader = conn.makefile("rb")
        try:
            conn.sendall(b"* OK scripted IMAP ready\r\n")
            selected = None
            while True:
                line = self._command(reader, conn)
                if line is None:
                    return
                tag, _, rest = line.partition(" ")
                words = TOKEN.findall(rest)
                verb = words[0].upper() if words else ""
                if verb == "UID" and len(words) > 1:
                    verb = "UID " + words[1].upper()
                    words = words[1:]
                send = conn.sendall
                if verb == "CAPABILITY":
                    send(b"* CAPABILITY IMAP4rev1 ESEARCH UIDPLUS\r\n%s OK done\r\n" % tag.encode())
                elif verb == "LOGIN":
                    send(b"%s OK logged in\r\n" % tag.encode())
                elif verb == "LOGOUT":
                    send(b"* BYE bye\r\n%s OK done\r\n" % tag.encode())
                    return
                elif verb == "LIST":
                    self._list(send, tag, unquote(words[2]) if len(words) > 2 else "")
                elif verb in ("SELECT", "EXAMINE"):
                    selected = self._select(send, tag, unquote(words[1]), verb == "EXAMINE")
                elif verb == "STATUS":
                    self._status(send, tag, unquote(words[1]))
                elif verb == "UID SEARCH":
                    self._search(send, tag, selected, words[1:])
                elif verb == "UID FETCH" and FETCH.match(rest):
                    found = FETCH.match(rest)
                    self._fetch(send, tag, selected, found.group(1), ITEM.findall(found.group(2)))
                elif verb in ("NOOP", "CHECK", "CLOSE", "UNSELECT", "ENABLE", "ID"):
                    send(b"%s OK done\r\n" % tag.encode())
                else:
                    with self.lock:
                        self.unknown.append(line)
                    send(b"%s BAD not known here\r\n" % tag.encode())
        except (OSError, ssl.SSLError, ValueError, IndexError):
            pass
        finally:
            conn.close()

    @staticmethod
    def _command(reader, conn):
        """One command line, each literal's bytes put in place as a quoted string."""
        line = b""
        while True:
            part = reader.readline(1 << 20)
            if not part:
                return None
            found = LITERAL.search(part)
            if not found:
                return (line + part).rstrip(b"\r\n").decode("utf-8", "replace")
            if not found.group(2):
                conn.sendall(b"+ go on\r\n")
            data = reader.read(int(found.group(1)))
            line += part[:found.start()] + b'"' + data.replace(b"\\", b"\\\\").replace(
                b'"', b'\\"') + b'"'

    def _list(self, send, tag, pattern):
        if pattern == "*" and self.endless_list:
            batch = 1000
            for start in range(0, 5_000_000, batch):
                send(b"".join(b'* LIST (\\HasNoChildren) "/" "Endless/%08d"\r\n' % n
                              for n in range(start, start + batch)))
                with self.lock:
                    self.listed_endless += batch
            send(b"%s OK done\r\n" % tag.encode())
            return
        names = ["INBOX", "Good"] + list(HOSTILE) + list(SHORT)
        for name in names:
            if pattern in ("*", name):
                send(b'* LIST (\\HasNoChildren) "/" "%s"\r\n' % name.encode())
        send(b"%s OK done\r\n" % tag.encode())

    @staticmethod
    def _counts(name):
        """(EXISTS, UIDVALIDITY, UIDNEXT) of a folder; None for one not listed."""
        if name in SHORT:
            return (SHORT[name], 10 + list(SHORT).index(name), SHORT[name] + 1)
        return {"INBOX": (0, 1, 1), "Good": (3, 2, 4), "Huge": (4294967295, 3, 4294967295),
                "Many": (3_000_000, 4, 3_000_001), "Literal": (2, 5, 3)}.get(name)

    def _select(self, send, tag, name, examine):
        counts = self._counts(name)
        if counts is None:
            send(b"%s NO [NONEXISTENT] no such folder\r\n" % tag.encode())
            return None
        with self.lock:
            self.selects[name] = self.selects.get(name, 0) + 1
        send(b"* FLAGS (\\Seen \\Flagged)\r\n* %d EXISTS\r\n* OK [UIDVALIDITY %d] ok\r\n"
             b"* OK [UIDNEXT %d] next\r\n%s OK [%s] selected\r\n"
             % (counts[0], 0 if name == "ZeroValidity" else counts[1], counts[2], tag.encode(),
                b"READ-ONLY" if examine else b"READ-WRITE"))
        return name

    def _status(self, send, tag, name):
        counts = self._counts(name)
        if counts is None:
            send(b"%s NO [NONEXISTENT] no such folder\r\n" % tag.encode())
            return
        send(b'* STATUS "%s" (MESSAGES %d UIDNEXT %d UIDVALIDITY %d)\r\n%s OK done\r\n'
             % (name.encode(), counts[0], counts[2], counts[1], tag.encode()))

    def _search(self, send, tag, selected, words):
        compact = words[0].upper() == "RETURN" if words else False
        criteria = words[2:] if compact else words
        done = b"%s OK search done\r\n" % tag.encode()
        if selected == "Huge":
            send(b'* ESEARCH (TAG "%s") UID ALL 1:4294967295\r\n' % tag.encode() + done)
            return
        if selected == "Many":
            send(b"* SEARCH")
            for start in range(1, 3_000_001, 100_000):
                send(b"".join(b" %d" % n for n in range(start, start + 100_000)))
            send(b"\r\n" + done)
            return
        uids = sorted(MESSAGES[selected]) if selected in MESSAGES else (
            [1, 2] if selected == "Literal" else [])
        every = [c.upper() for c in criteria] in (["ALL"], ["UID", "1:*"])
        window = [c.upper() for c in criteria] == ["UID", "201:400"]
        if len(criteria) == 2 and criteria[0].upper() == "UID":
            uids = [u for u in uids if in_set(u, criteria[1], uids[-1] if uids else 0)]
        if selected == "WindowCompact" and window:
            uids = []
        if selected == "WindowPlain" and window:
            send(b"* SEARCH\r\n" + done)
            return
        if selected == "Lowering" and every:
            send(b"* 0 EXISTS\r\n")
            uids = []
        if selected == "OneShort" and every:
            uids = [u for u in uids if u != 6]
        if compact:
            found = ",".join(str(u) for u in uids)
            send(b'* ESEARCH (TAG "%s") UID%s\r\n' % (tag.encode(), (
                " ALL " + found).encode() if uids else b"") + done)
        else:
            send(b"* SEARCH" + b"".join(b" %d" % u for u in uids) + b"\r\n" + done)

    def _fetch(self, send, tag, selected, uid_set, items):
        done = b"%s OK fetch done\r\n" % tag.encode()
        if selected == "Literal":
            send(b'* 1 FETCH (UID 1 RFC822.SIZE 100 INTERNALDATE "%s" '
                 b"BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] {4294967295}\r\n" % DATE.encode())
            for _ in range(8192):  # 512 MiB, unless the client hangs up first
                send(b"X" * 65536)
            send(b")\r\n" + done)
            return
        messages = MESSAGES.get(selected, {})
        if selected == "LeftOut":
            messages = {uid: raw for uid, raw in messages.items() if uid != 6}
        whole = any(re.fullmatch(r"BODY(\.PEEK)?\[\]", i.upper()) or i.upper() == "RFC822"
                    for i in items)
        if whole and messages:
            self.released.wait(300)
        out = []
        for sequence, (uid, raw) in enumerate(sorted(messages.items()), 1):
            if not in_set(uid, uid_set, max(messages)):
                continue
            parts = []
            for item in items:
                upper = item.upper()
                if upper == "UID":
                    parts.append(b"UID %d" % uid)
                elif upper == "FLAGS":
                    parts.append(b"FLAGS (\\Seen)")
                elif upper == "INTERNALDATE":
                    parts.append(b'INTERNALDATE "%s"' % DATE.encode())
                elif upper == "RFC822.SIZE":
                    parts.append(b"RFC822.SIZE %d" % len(raw))
                elif upper.startswith("BODY") or upper in ("RFC822", "RFC822.HEADER"):
                    found = re.fullmatch(r"BODY(?:\.PEEK)?\[([^\]]*)\](?:<(\d+)\.(\d+)>)?", item,
                                         re.IGNORECASE)
                    if found:
                        section, data = found.group(1), section_of(raw, found.group(1))
                        if selected == "ShortBody" and uid == 2 and section == "":
                            data = raw[:len(raw) - 30]  # the header whole, half the text
                        name = b"BODY[%s]" % section.encode()
                        if found.group(2):
                            offset = int(found.group(2))
                            data = data[offset:offset + int(found.group(3))]
                            name += b"<%d>" % offset
                    else:
                        name = upper.encode()
                        data = raw if upper == "RFC822" else section_of(raw, "HEADER")
                    parts.append(name + b" {%d}\r\n" % len(data) + data)
            out.append(b"* %d FETCH (" % sequence + b" ".join(parts) + b")\r\n")
        send(b"".join(out) + done)


class PeakWatch:
    """The driver's peak resident size, read from its VmHWM every tenth of a second and at
    `read()`, kept over every driver process it was shown."""

    def __init__(self):
        self.peak_kib = 0
        self.pid = None
        self.lock = threading.Lock()
        threading.Thread(target=self._poll, daemon=True).start()

    def watch(self, pid):
        with self.lock:
            self.pid = pid

    def read(self):
        with self.lock:
            pid = self.pid
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        with self.lock:
                            self.peak_kib = max(self.peak_kib, int(line.split()[1]))
        except (OSError, TypeError):
            pass
        return self.peak_kib

    def _poll(self):
        while True:
            self.read()
            time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--jmap", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    ca, cert, key = make_ca(work)
    context = ssl.create_default_context(cafile=ca)
    jmap, jmap_origin = start_fixture(args.jmap, work, "jmap", cert, key)
    source = HostileImap(cert, key)
    # A sanitizer build keeps freed blocks resident in its quarantine (256 MiB unless told
    # otherwise), which VmHWM would count as held: a small one leaves what the driver holds.
    asan = os.environ.get("ASAN_OPTIONS")
    env = dict(os.environ, SSL_CERT_FILE=ca,
               ASAN_OPTIONS=(asan + ":" if asan else "") + "quarantine_size_mb=16")
    profile = os.path.join(work, "profile")
    peaks = PeakWatch()
    driver = None

    def placed():
        url = "%s/%s/placed" % (jmap_origin, SCENARIO)
        with urllib.request.urlopen(url, context=context) as r:
            return sorted(line.split(" ")[0] for line in r.read().decode().splitlines() if line)

    def started_driver():
        d = Driver(args.driver, profile, env)
        peaks.watch(d.proc.pid)
        return d

    def failures_of(run):
        report = driver.call("migration_report", {"id": run}, timeout=120).get("ok", {})
        return [json.dumps(f, ensure_ascii=False) for f in report.get("failures", [])]

    def failed_folders(texts):
        return sorted(name for name in HOSTILE if any('"%s"' % name in t or "\\\"%s\\\"" % name
                                                      in t for t in texts))

    try:
        driver = started_driver()
        target = add_account(driver, settings("Tarvexo", "una@example.test", {
            "jmap_session_url": "%s/%s/session" % (jmap_origin, SCENARIO)}), "una", "una-pass",
            True)
        imap = add_account(driver, settings("Imap", "una@example.test", {
            "imap_url": "imaps://127.0.0.1:%d" % source.port}), "una", "una-pass", False)
        if not (target and imap):
            return
        pair = {"source": imap["id"], "target": target["id"]}

        note("1: a list of folders that never ends")
        source.endless_list = True
        catalog = driver.call("migration_catalog", pair, timeout=300)
        source.endless_list = False
        text = json.dumps(catalog)
        check("ok" not in catalog and "more than 100000 folders" in text,
              "the catalog fails with the bound named: %s" % text[:400])
        check(source.listed_endless < 5_000_000,
              "the list was cut, %d entries sent" % source.listed_endless)
        catalog = driver.call("migration_catalog", pair, timeout=300)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        mail = {c.get("name") or c["key"].split(":", 1)[-1]: c["key"]
                for c in catalog["ok"]["collections"] if c.get("kind") == "mail"}
        if not check("Good" in mail, "Good offered: %s" % mail):
            return
        # A run lists the folders too: the folder it was to copy fails by name.
        source.endless_list = True
        begun = driver.call("migration_start", dict(pair, selections=[
            {"key": mail["Good"], "target": None}]), timeout=120)
        if check("ok" in begun, "started: %s" % begun):
            view = wait_until(driver, begun["ok"]["id"], lambda v: v.get("state") in TERMINAL, 300)
            texts = failures_of(begun["ok"]["id"])
            check(view.get("state") == "completed_with_errors" and len(texts) == 1 and
                  "Good" in texts[0] and "more than 100000 folders" in texts[0],
                  "the run fails Good by name with the bound named: %s %s" % (view, texts))
        source.endless_list = False
        check(placed() == [], "nothing copied: %s" % placed())
        note("peak after the endless lists: %d MiB" % (peaks.read() // 1024))

        note("2: the four folders, killed while Good's copy is held, resumed")
        wanted = ["Good"] + list(HOSTILE)
        if not check(all(name in mail for name in wanted), "every folder offered: %s" % mail):
            return
        source.hold()
        begun = driver.call("migration_start", dict(pair, selections=[
            {"key": mail[name], "target": None} for name in wanted]), timeout=120)
        if not check("ok" in begun, "started: %s" % begun):
            return
        run = begun["ok"]["id"]
        deadline = time.monotonic() + 240
        failed = []
        while time.monotonic() < deadline:
            failed = failed_folders(failures_of(run))
            if failed == sorted(HOSTILE):
                break
            time.sleep(0.5)
        check(failed == sorted(HOSTILE), "each hostile folder failed before the kill: %s" % failed)
        state = driver.call("migration_status", {"id": run}).get("ok", {}).get("state")
        check(state not in TERMINAL, "the run waits on Good's copy: %s" % state)
        note("peak before the kill: %d MiB" % (peaks.read() // 1024))
        selects = {name: source.selected(name) for name in HOSTILE}
        driver.kill()
        driver = started_driver()
        source.release()
        resumed = time.monotonic()
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 300)
        note("resumed run ended in %.1f s" % (time.monotonic() - resumed))
        check(view.get("state") == "completed_with_errors",
              "the resumed run ends completed_with_errors: %s" % view)
        check({name: source.selected(name) for name in HOSTILE} == selects,
              "the resumed run asked no failed folder again: %s then %s" % (
                  selects, {name: source.selected(name) for name in HOSTILE}))
        texts = failures_of(run)
        for t in texts:
            note("  failed: %s" % t[:300])
        check(failed_folders(texts) == sorted(HOSTILE) and len(texts) == len(HOSTILE),
              "one failure per hostile folder, each by its name: %s" % texts)
        check(sum("more than 2000000 messages" in t for t in texts) == 2 and
              any("65536" in t for t in texts),
              "the failures name the client's bounds: %s" % texts)
        check(placed() == ["Good"] * len(GOOD), "Good copied whole: %s" % placed())
        counts = view.get("counts", {})
        check(counts.get("verified") == len(GOOD), "Good's messages verified: %s" % counts)

        note("3: the failed folders retried")
        retried = driver.call("migration_control", {"id": run, "action": "retry_failed"})
        check("ok" in retried, "retry accepted: %s" % retried)
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL and
                          all(source.selected(n) > selects[n] for n in HOSTILE), 300)
        check(all(source.selected(n) > selects[n] for n in HOSTILE),
              "the retry asked each failed folder again: %s" % {
                  n: source.selected(n) for n in HOSTILE})
        check(view.get("state") == "completed_with_errors",
              "the retried run ends completed_with_errors: %s" % view)
        check(failed_folders(failures_of(run)) == sorted(HOSTILE), "the folders failed again")
        check(placed() == ["Good"] * len(GOOD), "Good still once: %s" % placed())

        note("4: folders that answer fewer than they hold")
        catalog = driver.call("migration_catalog", pair, timeout=300)
        if not check("ok" in catalog, "catalog: %s" % catalog):
            return
        mail = {c.get("name") or c["key"].split(":", 1)[-1]: c["key"]
                for c in catalog["ok"]["collections"] if c.get("kind") == "mail"}
        if not check(all(name in mail for name in SHORT), "every folder offered: %s" % mail):
            return
        begun = driver.call("migration_start", dict(pair, selections=[
            {"key": mail[name], "target": None} for name in SHORT]), timeout=120)
        if not check("ok" in begun, "started: %s" % begun):
            return
        run = begun["ok"]["id"]
        view = wait_until(driver, run, lambda v: v.get("state") in TERMINAL, 600)
        check(view.get("state") == "completed_with_errors",
              "the run ends completed_with_errors: %s" % view)
        report = driver.call("migration_report", {"id": run}, timeout=120).get("ok", {})
        texts = [json.dumps(f, ensure_ascii=False) for f in report.get("failures", [])]
        for t in texts:
            note("  failed: %s" % t[:300])
        copied = {name: placed().count(name) for name in SHORT}
        check(copied == dict(SHORT, Lowering=0, LeftOut=11, ZeroValidity=0),
              "each folder's messages copied but those failed: %s" % copied)

        def failed(name, *words):
            return [t for t in texts if name in t and all(w in t for w in words)]
        check(len(texts) == 3, "three failures: %s" % texts)
        check(len(failed("Lowering", "from 12 to 0")) == 1,
              "Lowering fails by name with both figures: %s" % texts)
        check(len(failed("ZeroValidity", "UIDVALIDITY of 0")) == 1,
              "ZeroValidity fails by name: %s" % texts)
        check(len(failed("LeftOut", "UID 6")) == 1, "LeftOut's UID 6 fails by name: %s" % texts)
        notes = [n for n in report.get("notes", []) if "ShortBody" in n]
        short = len(MESSAGES["ShortBody"][2])
        check(len(notes) == 1 and "UID 2" in notes[0] and "%d bytes" % short in notes[0] and
              "%d bytes" % (short - 30) in notes[0],
              "the short body is noted with both sizes: %s" % report.get("notes"))
        peak = peaks.read()
        note("driver peak resident size: %d MiB" % (peak // 1024))
        check(0 < peak < PEAK_LIMIT_KIB, "the driver stayed below 300 MiB: %d KiB" % peak)
        check(not source.unknown, "no command the server did not know: %s" % source.unknown)
        driver.close()
        driver = None
    finally:
        source.release()
        if driver is not None:
            driver.kill()
        jmap.terminate()
        jmap.wait()
    if RESULTS["failed"] == 0:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_main(main)
