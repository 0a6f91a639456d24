"""Whole runs of the program (the command driver) from Dovecot into Cyrus beside the bare loop.

Run by hand, inside scripts/with-keyring.sh (the driver keeps passwords in a Secret Service), with
the peers running and a Release build:
  python3 -I -B driver_bench.py --driver PATH --bare PATH --peers DIR --jmap-check PATH
      [--profile COUNTxSIZE ...] [--rounds N] [--work DIR] [--perf FILE] [--syncs]
      [--fsync-load] [--detail]
  python3 -I -B driver_bench.py --resume --driver PATH --peers DIR --jmap-check PATH
      [--profile COUNTxSIZE ...] [--rounds N] [--work DIR]
  python3 -I -B driver_bench.py --listing COUNT --driver PATH --peers DIR --jmap-check PATH
      [--rounds N] [--work DIR]

For each profile quillmere-imap-migration-bench --seed-only COUNT SIZE seeds the source folder
"Bench" of Dovecot user FRANK; then the bare loop (--bare-only COUNT) copies it into Cyrus user
GRACE and the driver migrates the same folder as a user would (accounts added, the catalog read,
the run started and polled until it ends: once a second, and every 50 ms once the end is near,
so that the poll adds little to the time), the destination emptied after each. The loop goes
first in odd rounds, the driver in even ones: Cyrus grows slower as its account's history grows.
Prints messages per second of both, their ratio, the CPU time and the HTTP requests per message
of both (the driver's CPU from the run's start to its end, all its threads; its requests as the
Cyrus log names them, the loop's as it counts them), the driver's bytes
written to disk per message and its peak resident size against the message size, and the time
Cyrus spent on each tool's requests per message (its log's command timing). With
--rounds N the profiles run N times, interleaved. With --perf, perf records the driver's call
stacks from the run's start to its end into FILE (one file per profile: FILE.COUNTxSIZE). With
--syncs, strace counts the driver's fsync and fdatasync calls during the run (which slows it:
use that round for the count only). With --fsync-load, a process beside both tools writes 64 KiB
and syncs it, again and again, into a file under --work (the disk Cyrus and the driver write to
when --work and the peers share it), so that every commit waits behind other syncs as on a busy
disk; each line then also names the syncs the load made per second. With --detail, each
tool's requests are named by kind, with Cyrus' mean time for one. Each tool starts once Cyrus'
search indexer has taken in what the run before wrote.

With --resume (no --bare needed) each profile is COUNT messages of one size, seeded here, and the
driver migrates them twice through tests/peer/jmap_recorder.py, which counts every request:
once uninterrupted, and once killed (SIGKILL) while the Email/import of the batch in the middle
of the folder is at Cyrus, then started again on the same profile until the run ends (the two
take turns to go first). Prints the whole run's time and requests of both and their ratio, and
how often the message downloaded most was downloaded (default profiles 1000x1024 and
10000x1024).

With --listing COUNT (no --bare needed) the folder "Listing" of FRANK holds COUNT small messages
(seeded when it holds another number), and the driver lists it as a run's first step: from
migration_start until the run's view says the listing is complete, when the run is cancelled.
Beside it a plain client sends the same IMAP commands the listing sends (SELECT, the search of
the whole folder, a search of each later page's range, SELECT and the search to the end on the
last page, and each page's FETCH of its messages' size, arrival and identifying header fields)
and only reads the answers. Prints both times and their ratio, the driver's CPU,
the bytes it wrote to disk per listed message and its growth in resident size (each round the
plain client goes first in odd rounds).

Every whole run also prints the driver's peak resident size above its size before the run
(VmHWM minus VmRSS), against the largest message, and the most its journal (the file, its
write-ahead log and the files of large staged content together) held on disk during the run.
"""

import argparse
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peer"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "peers"))
from driver_accounts_test import Driver, read_env  # noqa: E402
from driver_pop3_test import Driver as KillableDriver  # noqa: E402
from dovecot_seed import Imap, quoted  # noqa: E402
from jmap_recorder import Fault, JmapRecorder, tally  # noqa: E402

TERMINAL = ("completed", "completed_with_errors", "cancelled", "failed")


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class JournalSize:
    """The most the journal of `profile` (its file, write-ahead log and staged files) held on
    disk, sampled every 20 ms until stopped."""

    def __init__(self, profile):
        self.profile = profile
        self.paths = [os.path.join(profile, name) for name in ("migration.db", "migration.db-wal")]
        self.most = [0, 0, 0, 0]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stopped.wait(0.02):
            sizes = []
            for path in self.paths:
                try:
                    sizes.append(os.path.getsize(path))
                except OSError:
                    sizes.append(0)
            staged = 0
            try:
                for name in os.listdir(self.profile):
                    if name.startswith("migration.db-staged-"):
                        try:
                            staged += os.path.getsize(os.path.join(self.profile, name))
                        except OSError:
                            pass
            except OSError:
                pass
            if sum(sizes) + staged > self.most[2]:
                self.most = [sizes[0], sizes[1], sum(sizes) + staged, staged]

    def stop(self):
        """Ends the sampling; answers the file's, the log's and the staged files' sizes at the
        largest sum, and that sum (third)."""
        self.stopped.set()
        self.thread.join()
        return self.most


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far, all its threads."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, the 12th and 13th after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def written_bytes(pid):
    """Bytes process `pid` caused to be written to storage so far (write_bytes of its io)."""
    with open("/proc/%d/io" % pid) as io:
        for line in io:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def sync_calls(strace_output):
    """fsync and fdatasync calls in the summary strace -c wrote."""
    calls = 0
    for line in strace_output.splitlines():
        parts = line.split()
        if parts and parts[-1] in ("fsync", "fdatasync"):
            calls += int(parts[3])
    return calls


def sync_seconds(strace_output):
    """Seconds spent in fsync and fdatasync by the summary strace -c -w wrote."""
    seconds = 0.0
    for line in strace_output.splitlines():
        parts = line.split()
        if parts and parts[-1] in ("fsync", "fdatasync"):
            seconds += float(parts[1])
    return seconds


def sync_loop(path, syncs):
    """Writes 64 KiB and syncs it until stopped, counting the syncs in `syncs`."""
    block = os.urandom(64 * 1024)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while True:
            # Overwrites the same 1 MiB, so the file does not grow while every sync writes.
            os.pwrite(fd, block, (syncs.value % 16) * len(block))
            os.fsync(fd)
            with syncs.get_lock():
                syncs.value += 1
    finally:
        os.close(fd)


class SyncLoad:
    """The --fsync-load process, started and stopped around one round of both tools."""

    def __init__(self, work):
        self.path = os.path.join(work, "driver-bench-sync-load")
        self.syncs = multiprocessing.Value("q", 0)
        self.process = multiprocessing.Process(target=sync_loop, args=(self.path, self.syncs),
                                               daemon=True)
        self.started = time.monotonic()
        self.process.start()

    def stop(self):
        """Ends the load; returns its syncs per second."""
        self.process.terminate()
        self.process.join()
        os.unlink(self.path)
        return self.syncs.value / (time.monotonic() - self.started)


class ServedRequests:
    """The HTTP requests Cyrus serves user `user` from now on, as its log names them, and the
    time Cyrus took for them by its own timing, folders made and wiped left out."""

    def __init__(self, cyrus, user):
        self.log = os.path.join(os.path.dirname(os.path.dirname(cyrus["CA_FILE"])), "log",
                                "syslog")
        self.pattern = re.compile(rb'as "%s"(?: with "[^"]*")? via [^;]*; "(?:GET|POST|PUT) '
                                  rb'([^\n]*)' % re.escape(user.encode()))
        self.start = os.path.getsize(self.log)

    def count(self):
        """The requests so far and Cyrus' seconds for them."""
        with open(self.log, "rb") as log:
            log.seek(self.start)
            served = self.pattern.findall(log.read())
        seconds = 0.0
        for line in served:
            timing = re.search(rb"cmd=([0-9.]+)", line)
            if timing and b"jmap=Mailbox/" not in line:
                seconds += float(timing.group(1))
        return len(served), seconds

    def kinds(self):
        """Per kind of request (upload, download, or the JMAP methods a POST named): how many
        and Cyrus' mean milliseconds for one."""
        with open(self.log, "rb") as log:
            log.seek(self.start)
            served = self.pattern.findall(log.read())
        kinds = {}
        for line in served:
            timing = re.search(rb"cmd=([0-9.]+)", line)
            methods = re.search(rb"jmap=([^;)]*)", line)
            path = line.split(b" ", 1)[0]
            kind = (methods.group(1) if methods else path.split(b"/")[2] if path.count(b"/") > 2
                    else path).decode(errors="replace")
            count, seconds = kinds.get(kind, (0, 0.0))
            kinds[kind] = (count + 1, seconds + (float(timing.group(1)) if timing else 0.0))
        return ", ".join("%s %d x %.1f ms" % (kind, count, seconds * 1000 / count)
                         for kind, (count, seconds) in sorted(kinds.items()))


def wait_for_indexing(cyrus, limit=1200):
    """Until Cyrus' search indexer has taken in what the last run wrote: its work, beside a run,
    would be charged to that run."""
    channel = os.path.join(os.path.dirname(os.path.dirname(cyrus["CA_FILE"])), "conf", "sync",
                           "squatter")
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        pending = [name for name in ("log", "log-run")
                   if os.path.exists(os.path.join(channel, name))
                   and os.path.getsize(os.path.join(channel, name)) > 0]
        if not pending:
            return
        time.sleep(1)
    raise RuntimeError("Cyrus' indexer did not catch up within %d s" % limit)


def bench_pair(driver, dovecot, smtp, cyrus, session_url, folder="Bench"):
    """Adds Cyrus user GRACE (at `session_url`) and Dovecot user FRANK to the driver's profile;
    answers the pair and the key of FRANK's folder `folder`."""
    def add(settings, user, password, destination):
        answer = driver.call("account_add", {
            "settings": settings, "destination": destination,
            "attemptId": "attempt-" + uuid.uuid4().hex,
            "credentials": {"Password": {"username": user, "password": password}}},
            timeout=120)
        if "ok" not in answer:
            raise RuntimeError("account_add: %s" % answer)
        return answer["ok"]["id"]

    target = add({"kind": "Tarvexo", "email": "grace@example.test", "display_name": "Grace",
                  "colour": "#3366cc", "sync_window": "All",
                  "endpoints": {"jmap_session_url": session_url}},
                 cyrus["GRACE_USER"], cyrus["GRACE_PASS"], True)
    source = add({"kind": "Imap", "email": "frank@example.test", "display_name": "Frank",
                  "colour": "#cc6633", "sync_window": "All",
                  "endpoints": {"imap_host": "%s:%s" % (dovecot["TLS_NAME"],
                                                        dovecot["IMAPS_PORT"]),
                                "smtp_host": "%s:%s" % (smtp["TLS_NAME"],
                                                        smtp["SUBMISSIONS_PORT"])}},
                 dovecot["FRANK_USER"], dovecot["FRANK_PASS"], False)
    pair = {"source": source, "target": target}
    catalog = driver.call("migration_catalog", pair, timeout=300)
    keys = [c["key"] for c in catalog.get("ok", {}).get("collections", [])
            if c.get("name") == folder]
    if len(keys) != 1:
        raise RuntimeError("no %s collection: %s" % (folder, catalog))
    return pair, keys[0]


def driver_run(args, dovecot, smtp, cyrus, count, env, perf_file):
    profile = tempfile.mkdtemp(prefix="driver-bench-", dir=args.work)
    driver = Driver(args.driver, profile, env)
    try:
        pair, key = bench_pair(driver, dovecot, smtp, cyrus, cyrus["JMAP_SESSION_URL"])
        started_at = time.monotonic()
        perf = None
        if perf_file:
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "1000", "--call-graph",
                                     "dwarf,16384", "-o", perf_file, "-p", str(driver.proc.pid)],
                                    stdout=subprocess.DEVNULL)
            time.sleep(1)
        strace = None
        if args.syncs:
            strace = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-p",
                                       str(driver.proc.pid)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
            time.sleep(1)
        served = ServedRequests(cyrus, cyrus["GRACE_USER"])
        cpu_at = cpu_seconds(driver.proc.pid)
        written_at = written_bytes(driver.proc.pid)
        base = resident_kib(driver.proc.pid)
        journal = JournalSize(profile)
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": key, "target": None}]), timeout=300)
        if "ok" not in started:
            raise RuntimeError("migration_start: %s" % started)
        run = started["ok"]["id"]
        view = {}
        while view.get("state") not in TERMINAL:
            # Once a second, as a window would ask (each answer counts the run's items), until
            # the end is less than two seconds away at the pace so far; then every 50 ms.
            done = view.get("counts", {}).get("verified", 0)
            so_far = time.monotonic() - started_at
            near = done > 0 and (count - done) * so_far / done < 2
            time.sleep(0.05 if near else 1)
            view = driver.call("migration_status", {"id": run}, timeout=300).get("ok", {})
        elapsed = time.monotonic() - started_at
        cpu = cpu_seconds(driver.proc.pid) - cpu_at
        written = written_bytes(driver.proc.pid) - written_at
        on_disk = journal.stop()
        requests, served_seconds = served.count()
        if args.detail:
            print("  driver's requests: " + served.kinds(), flush=True)
        syncs = None
        if strace:
            strace.send_signal(signal.SIGINT)
            syncs = sync_calls(strace.communicate(timeout=300)[1])
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=300)
        peak = peak_kib(driver.proc.pid)
        counts = view.get("counts", {})
        if view.get("state") != "completed" or counts.get("verified") != count:
            raise RuntimeError("the run ended %s: %s" % (view.get("state"), counts))
        return (count / elapsed, cpu / count, peak, written / count, syncs, requests,
                served_seconds / count, peak - base, on_disk)
    finally:
        driver.close()


def seed_same_size(dovecot, count, size, folder="Bench"):
    """Replaces FRANK's folder `folder` with `count` messages of exactly `size` bytes."""
    imap = Imap(dovecot)
    imap.run("LOGIN ", quoted(dovecot["FRANK_USER"]), " ", quoted(dovecot["FRANK_PASS"]))
    try:
        imap.run("DELETE " + folder)
    except RuntimeError:
        pass
    imap.run("CREATE " + folder)
    for start in range(0, count, 500):
        parts = ["APPEND " + folder]
        for n in range(start, min(count, start + 500)):
            head = ("From: Frank <frank@example.test>\r\nTo: Grace <grace@example.test>\r\n"
                    "Subject: Notice %06d\r\nMessage-ID: <notice-%06d@example.test>\r\n"
                    "Date: Tue, 01 Dec 2020 10:00:00 +0000\r\n\r\n" % (n, n)).encode()
            line = b"Your notice %06d is ready.\r\n" % n
            lines, rest = divmod(size - len(head), len(line))
            if rest < 3:
                lines, rest = lines - 1, rest + len(line)
            raw = head + line * lines + b"x" * (rest - 2) + b"\r\n"
            parts += [' (\\Seen) "01-Dec-2020 10:00:00 +0000" ', raw]
        imap.run(*parts)
    imap.run("LOGOUT")


def middle_import(count):
    """A fault's trigger: the first Email/import of a whole batch once half the folder is up."""
    uploads = [0]

    def when(entry, proxy):
        if entry["kind"] == "upload":
            uploads[0] += 1
        return uploads[0] >= count // 2 and max(entry["imports"] or [0]) >= 50
    return when


def resume_run(args, dovecot, smtp, cyrus, count, env, proxy, kill):
    """One whole run of Bench through the proxy on a new profile; with `kill`, the driver is
    killed during the middle import and started again until the run ends. Answers the seconds
    from the start to the end, the run's log entries and whether the kill happened."""
    profile = tempfile.mkdtemp(prefix="driver-bench-", dir=args.work)
    holder = {"driver": KillableDriver(args.driver, profile, env)}
    try:
        pair, key = bench_pair(holder["driver"], dovecot, smtp, cyrus, proxy.session_url)
        fault = None
        if kill:
            fault = proxy.arm(Fault(middle_import(count), "kill",
                                    lambda: holder["driver"].kill()))
        since = proxy.mark()
        started_at = time.monotonic()
        started = holder["driver"].call("migration_start", dict(pair, selections=[
            {"key": key, "target": None}]), timeout=300)
        if "ok" not in started:
            raise RuntimeError("migration_start: %s" % started)
        run = started["ok"]["id"]
        view = {}
        while view.get("state") not in TERMINAL:
            # As driver_run polls: once a second, every 50 ms once the end is near.
            done = view.get("counts", {}).get("verified", 0)
            so_far = time.monotonic() - started_at
            near = done > 0 and (count - done) * so_far / done < 2
            time.sleep(0.05 if near else 1)
            try:
                view = holder["driver"].call("migration_status", {"id": run},
                                             timeout=300).get("ok", {})
            except (RuntimeError, OSError, ValueError):
                if not (fault and fault.fired.wait(30)):
                    raise
                holder["driver"].proc.wait(timeout=30)
                proxy.next_generation()
                holder["driver"] = KillableDriver(args.driver, profile, env)
                view = {}
        elapsed = time.monotonic() - started_at
        entries = proxy.entries(since)
        counts = view.get("counts", {})
        if view.get("state") != "completed" or counts.get("verified") != count:
            raise RuntimeError("the run ended %s: %s" % (view.get("state"), counts))
        return elapsed, entries, bool(fault and fault.fired.is_set())
    finally:
        proxy.arm(None)
        holder["driver"].close()


def resume_main(args, dovecot, smtp, cyrus, env):
    tls = os.path.dirname(cyrus["CA_FILE"])
    proxy = JmapRecorder(cyrus["JMAP_SESSION_URL"], cyrus["CA_FILE"],
                         os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"))
    profiles = args.profile or ["1000x1024", "10000x1024"]
    try:
        for turn, profile in [(r, p) for r in range(args.rounds) for p in profiles]:
            count, size = (int(part) for part in profile.split("x"))
            seed_same_size(dovecot, count, size)

            def one(kill):
                wait_for_indexing(cyrus)
                measured = resume_run(args, dovecot, smtp, cyrus, count, env, proxy, kill)
                subprocess.run(["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
                                cyrus["JMAP_SESSION_URL"], "--user", cyrus["GRACE_USER"],
                                "--password", cyrus["GRACE_PASS"], "--cafile",
                                cyrus["CA_FILE"], "wipe"], check=True, stdout=subprocess.DEVNULL)
                return measured

            if turn % 2 == 0:
                whole, whole_log, _ = one(False)
                resumed, resumed_log, killed = one(True)
            else:
                resumed, resumed_log, killed = one(True)
                whole, whole_log, _ = one(False)
            plain, again = tally(whole_log), tally(resumed_log)
            print("%d x %d bytes, %s first: uninterrupted %.1f s, %d requests (%d downloads); "
                  "%s %.1f s, %d requests (%d downloads, one message at most %d times); "
                  "ratio time %.2f, requests %.2f" % (
                      count, size, "uninterrupted" if turn % 2 == 0 else "killed",
                      whole, plain["requests"], sum(plain["downloads"].values()),
                      "killed mid-batch and resumed" if killed else "never killed (no fault)",
                      resumed, again["requests"], sum(again["downloads"].values()),
                      max(again["downloads"].values() or [0]), resumed / whole,
                      again["requests"] / plain["requests"]), flush=True)
    finally:
        proxy.stop()


class ListingClient(Imap):
    """A plain client: sends one command and answers its untagged lines, literals skipped."""

    def answers(self, command):
        self.counter += 1
        tag = b"p%d" % self.counter
        self.sock.sendall(tag + b" " + command.encode() + b"\r\n")
        lines = []
        while True:
            line = self.line()
            literal = re.search(rb"\{(\d+)\}$", line)
            if literal:
                need = int(literal.group(1))
                while len(self.buf) < need:
                    self.buf += self.sock.recv(65536)
                self.buf = self.buf[need:]
            if line.startswith(tag + b" "):
                if not line[len(tag) + 1:].startswith(b"OK"):
                    raise RuntimeError("%s failed: %r" % (command, line))
                return lines
            lines.append(line)


def searched_uids(lines):
    """The UIDs of an ESEARCH ALL answer."""
    uids = []
    for line in lines:
        found = re.search(rb"^\* ESEARCH .*\bALL ([0-9:,]+)", line)
        if not found:
            continue
        for part in found.group(1).split(b","):
            low, _, high = part.partition(b":")
            uids.extend(range(int(low), int(high or low) + 1))
    return sorted(uids)


def folder_count(dovecot, folder):
    imap = ListingClient(dovecot)
    imap.run("LOGIN ", quoted(dovecot["FRANK_USER"]), " ", quoted(dovecot["FRANK_PASS"]))
    try:
        lines = imap.answers("STATUS %s (MESSAGES)" % folder)
    except RuntimeError:
        return 0
    finally:
        imap.run("LOGOUT")
    found = re.search(rb"MESSAGES (\d+)", b"".join(lines))
    return int(found.group(1)) if found else 0


# What a listing page fetches of each of its messages.
LISTING_ITEMS = "(UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)]<0.65536>)"


def uid_set(uids):
    """The UID set of ascending UIDs, runs joined ("1:3,7")."""
    parts = []
    start = 0
    while start < len(uids):
        end = start
        while end + 1 < len(uids) and uids[end + 1] == uids[end] + 1:
            end += 1
        parts.append(str(uids[start]) if end == start else "%d:%d" % (uids[start], uids[end]))
        start = end + 1
    return ",".join(parts)


def plain_listing(dovecot, page=200):
    """The commands a listing of "Listing" sends, by pages of `page`, from a plain client that
    only reads the answers; answers its seconds (signed in beforehand) and the UIDs listed."""
    imap = ListingClient(dovecot)
    imap.run("LOGIN ", quoted(dovecot["FRANK_USER"]), " ", quoted(dovecot["FRANK_PASS"]))

    def fetch(uids):
        if uids:
            imap.answers("UID FETCH %s %s" % (uid_set(uids), LISTING_ITEMS))

    started = time.monotonic()
    imap.answers("SELECT Listing")
    uids = searched_uids(imap.answers("UID SEARCH RETURN (ALL) UID 1:*"))
    listed = min(len(uids), page)
    fetch(uids[:listed])
    lower = uids[listed - 1] if uids else 0
    while listed < len(uids):
        after = uids[listed:listed + page + 1]
        if len(after) > page:
            last = after[page - 1]
            got = searched_uids(imap.answers("UID SEARCH RETURN (ALL) UID %d:%d" % (lower + 1,
                                                                                    last)))
        else:
            imap.answers("SELECT Listing")
            got = searched_uids(imap.answers("UID SEARCH RETURN (ALL) UID %d:*" % (lower + 1)))
        fetch(got[:page])
        listed += len(got)
        lower = got[-1]
    elapsed = time.monotonic() - started
    imap.run("LOGOUT")
    return elapsed, listed


def driver_listing(args, dovecot, smtp, cyrus, count, env):
    """The driver's listing of "Listing" as a run's first step, cancelled once it is complete:
    answers its seconds, CPU seconds, bytes written, and resident growth (now and at most) in
    KiB."""
    profile = tempfile.mkdtemp(prefix="driver-bench-", dir=args.work)
    driver = Driver(args.driver, profile, env)
    try:
        pair, key = bench_pair(driver, dovecot, smtp, cyrus, cyrus["JMAP_SESSION_URL"],
                               "Listing")
        cpu_at = cpu_seconds(driver.proc.pid)
        written_at = written_bytes(driver.proc.pid)
        base = resident_kib(driver.proc.pid)
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "1000", "--call-graph",
                                     "dwarf,16384", "-o", "%s.listing" % args.perf, "-p",
                                     str(driver.proc.pid)], stdout=subprocess.DEVNULL)
            time.sleep(1)
        strace = None
        if args.syncs:
            strace = subprocess.Popen(["strace", "-f", "-c", "-w", "-e", "trace=fsync,fdatasync",
                                       "-p", str(driver.proc.pid)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
            time.sleep(1)
        started_at = time.monotonic()
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": key, "target": None}]), timeout=300)
        if "ok" not in started:
            raise RuntimeError("migration_start: %s" % started)
        run = started["ok"]["id"]
        view = {}
        while not view.get("inventory_complete"):
            if view.get("state") in TERMINAL:
                raise RuntimeError("the run ended %s while listing" % view.get("state"))
            # Once a second, as a window would ask (each answer counts the listed items), and
            # every 50 ms once the end is closer than the next poll at the pace so far.
            listed = view.get("counts", {}).get("total", 0)
            so_far = time.monotonic() - started_at
            near = listed > 0 and (count - listed) * so_far / listed < 1.2
            time.sleep(0.05 if near else 1)
            view = driver.call("migration_status", {"id": run}, timeout=300).get("ok", {})
        elapsed = time.monotonic() - started_at
        cpu = cpu_seconds(driver.proc.pid) - cpu_at
        written = written_bytes(driver.proc.pid) - written_at
        grown = resident_kib(driver.proc.pid) - base
        peak = peak_kib(driver.proc.pid) - base
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=300)
        if strace:
            strace.send_signal(signal.SIGINT)
            summary = strace.communicate(timeout=300)[1]
            print("  driver's syncs while listing: %d, %.2f s" % (
                sync_calls(summary), sync_seconds(summary)), flush=True)
        driver.call("migration_control", {"id": run, "action": "cancel"}, timeout=300)
        listed = view.get("counts", {}).get("total")
        if listed != count:
            raise RuntimeError("the listing counted %s of %d messages" % (listed, count))
        return elapsed, cpu, written, grown, peak
    finally:
        driver.close()


def listing_main(args, dovecot, smtp, cyrus, env):
    count = args.listing
    if folder_count(dovecot, "Listing") != count:
        seed_same_size(dovecot, count, 300, "Listing")
    for turn in range(args.rounds):
        def driver_round():
            wait_for_indexing(cyrus)
            measured = driver_listing(args, dovecot, smtp, cyrus, count, env)
            subprocess.run(["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
                            cyrus["JMAP_SESSION_URL"], "--user", cyrus["GRACE_USER"],
                            "--password", cyrus["GRACE_PASS"], "--cafile", cyrus["CA_FILE"],
                            "wipe"], check=True, stdout=subprocess.DEVNULL)
            return measured

        if turn % 2 == 0:
            plain, listed = plain_listing(dovecot)
            whole, cpu, written, grown, peak = driver_round()
        else:
            whole, cpu, written, grown, peak = driver_round()
            plain, listed = plain_listing(dovecot)
        if listed != count:
            raise RuntimeError("the plain client listed %d of %d messages" % (listed, count))
        print("listing %d messages, %s first: driver %.2f s, plain commands %.2f s, ratio %.2f; "
              "driver CPU %.2f s (%.1f us per message); driver disk writes %.1f MB, %.0f B per "
              "message; driver resident +%.1f MiB after, +%.1f MiB at most" % (
                  count, "plain client" if turn % 2 == 0 else "driver", whole, plain,
                  whole / plain, cpu, cpu * 1e6 / count, written / 1e6, written / count,
                  grown / 1024, peak / 1024), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--bare")
    parser.add_argument("--resume", action="store_true",
                        help="the run killed mid-batch and resumed beside the uninterrupted one")
    parser.add_argument("--listing", type=int, metavar="COUNT",
                        help="the listing of COUNT messages beside the plain command sequence")
    parser.add_argument("--peers", required=True)
    parser.add_argument("--jmap-check", required=True)
    parser.add_argument("--work", default=tempfile.gettempdir())
    parser.add_argument("--perf", help="record the driver's call stacks with perf into FILE")
    parser.add_argument("--syncs", action="store_true",
                        help="count the driver's fsync and fdatasync calls with strace")
    parser.add_argument("--fsync-load", action="store_true",
                        help="a process beside both tools that writes and syncs under --work")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--detail", action="store_true",
                        help="name each tool's requests by kind with Cyrus' time for one")
    parser.add_argument("--profile", action="append",
                        help="COUNTxSIZE, e.g. 10000x1024 (default: 10000x1024 and 1000x102400)")
    args = parser.parse_args()
    dovecot = read_env(os.path.join(args.peers, "dovecot", "peer.env"))
    smtp = read_env(os.path.join(args.peers, "smtp", "peer.env"))
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    trust = os.path.join(args.work, "driver-bench-trust.pem")
    with open(trust, "w") as out:
        for part in (dovecot["CA_FILE"], smtp["CA_FILE"], cyrus["CA_FILE"]):
            with open(part) as f:
                out.write(f.read() + "\n")
    env = dict(os.environ, SSL_CERT_FILE=trust, QUILLMERE_PEERS_DIR=args.peers,
               QUILLMERE_JMAP_CHECK=args.jmap_check)
    if args.resume:
        resume_main(args, dovecot, smtp, cyrus, env)
        return
    if args.listing:
        listing_main(args, dovecot, smtp, cyrus, env)
        return
    if not args.bare:
        parser.error("--bare is required without --resume")

    profiles = args.profile or ["10000x1024", "1000x102400"]
    for turn, profile in [(r, p) for r in range(args.rounds) for p in profiles]:
        count, size = (int(part) for part in profile.split("x"))
        wait_for_indexing(cyrus)
        subprocess.run([args.bare, "--seed-only", str(count), str(size)], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        load = SyncLoad(args.work) if args.fsync_load else None

        def bare_round():
            wait_for_indexing(cyrus)
            served = ServedRequests(cyrus, cyrus["GRACE_USER"])
            out = subprocess.run([args.bare, "--bare-only", str(count)], env=env,
                                 capture_output=True, text=True, check=True).stdout
            if args.detail:
                print("  bare loop's requests: " + served.kinds(), flush=True)
            return (float(re.search(r"bare loop: ([0-9.]+) messages/s", out).group(1)),
                    float(re.search(r"CPU ([0-9.]+) ms", out).group(1)),
                    float(re.search(r"HTTP requests ([0-9.]+)", out).group(1)),
                    served.count()[1])

        def driver_round():
            wait_for_indexing(cyrus)
            measured = driver_run(args, dovecot, smtp, cyrus, count, env,
                                  args.perf and "%s.%s" % (args.perf, profile))
            subprocess.run(["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
                            cyrus["JMAP_SESSION_URL"], "--user", cyrus["GRACE_USER"],
                            "--password", cyrus["GRACE_PASS"], "--cafile", cyrus["CA_FILE"],
                            "wipe"], check=True, stdout=subprocess.DEVNULL)
            return measured

        # Cyrus slows as its account's history grows, so the tools take turns to go first.
        if turn % 2 == 0:
            bare, bare_cpu, bare_requests, bare_server = bare_round()
            whole, cpu, peak, written, syncs, requests, server, grown, on_disk = driver_round()
        else:
            whole, cpu, peak, written, syncs, requests, server, grown, on_disk = driver_round()
            bare, bare_cpu, bare_requests, bare_server = bare_round()
        load_syncs = load.stop() if load else None
        print("%d x %d bytes, %s first: driver %.2f msg/s, bare loop %.2f msg/s, ratio %.3f; "
              "CPU per message: driver %.2f ms, bare loop %.2f ms (%.1f times); HTTP requests "
              "per message: driver %.2f, bare loop %.2f; driver disk writes %.1f KB per "
              "message%s; driver peak resident %.1f MiB (%.2f times one message), %.1f MiB above "
              "its size before the run (%.2f times one message); journal on disk at most %.1f MB "
              "(file %.1f MB, log %.1f MB, staged files %.1f MB); Cyrus time per message: "
              "driver %.1f ms, bare loop %.1f ms%s" % (
                  count, size, "bare loop" if turn % 2 == 0 else "driver", whole, bare,
                  whole / bare, cpu * 1000, bare_cpu, cpu * 1000 / bare_cpu, requests / count,
                  bare_requests, written / 1000,
                  "" if syncs is None else ", %.2f syncs per message" % (syncs / count),
                  peak / 1024, peak * 1024 / size, grown / 1024, grown * 1024 / size,
                  on_disk[2] / 1e6, on_disk[0] / 1e6, on_disk[1] / 1e6, on_disk[3] / 1e6,
                  server * 1000,
                  bare_server * 1000 / count,
                  "" if load_syncs is None else "; fsync load %.0f syncs/s" % load_syncs),
              flush=True)

if __name__ == "__main__":
    main()
