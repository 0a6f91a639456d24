"""A large message killed in flight and resumed, beside the same message copied uninterrupted.

Run by hand, inside scripts/with-keyring.sh (the driver keeps passwords in a Secret Service), with
the peers running and a Release build (-DQUILLMERE_TESTS=ON for the driver):
  python3 -I -B staged_resume_bench.py --driver PATH --peers DIR --jmap-check PATH
      [--mib N ...] [--work DIR] [--strace]

The folder "Large" of Dovecot user FRANK is seeded with one message of N MiB; with --mib repeated,
each size in turn (default 30, 33 and 65, two of them just above a power of two). The
driver migrates it into Cyrus user GRACE through tests/peer/jmap_recorder.py twice, each time on
a new profile: once uninterrupted, and once killed (SIGKILL) as soon as Cyrus has taken the
message's upload, whose answer never reaches the driver; the driver is then started again on
the same profile and resumes the run until it ends.

Prints, for the uninterrupted run and for the resumed start (the second process, from its start
to the run's end): bytes read and written as /proc/PID/io counts them (rchar and wchar: the
read and write calls, which here are those on files: the network goes through send and recv,
which these leave out; read_bytes and write_bytes: what reached storage), and
the peak resident size above the size at the first answer (VmHWM minus VmRSS; the resumed
start's base is taken before it has signed in anywhere, so its peak also holds what its
connections take, several MiB whatever the message: compare with --mib 1), and the same peak
less the resident pages of mapped files that it gained since the base (RssFile at the end minus
at the base: mostly the code of TLS, HTTP and MIME in the program and its libraries that the
resumed start runs for the first time, about 7 MiB at any message size, and the log's index;
file pages only grow while memory is free, so the rest is the anonymous memory at the peak
within what the files grew after it); then the killed
run's storage writes over both processes against the uninterrupted run's, and each figure
against the message size. With --strace, strace also sums the bytes the resumed start read from
the files of its profile (the journal and its log) apart from everything else it read.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from driver_bench import (TERMINAL, Fault, JmapRecorder, KillableDriver, bench_pair,  # noqa: E402
                          peak_kib, read_env, resident_kib, wait_for_indexing)
from dovecot_seed import Imap, quoted  # noqa: E402

FOLDER = "Large"


def io_counts(pid):
    """rchar, wchar, read_bytes and write_bytes of process `pid` so far."""
    counts = {}
    with open("/proc/%d/io" % pid) as io:
        for line in io:
            name, _, value = line.partition(":")
            counts[name.strip()] = int(value)
    return {key: counts.get(key, 0) for key in ("rchar", "wchar", "read_bytes", "write_bytes")}


def mapped_files_kib(pid):
    """The resident pages of `pid` that map files (its program and libraries), in KiB."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("RssFile:"):
                return int(line.split()[1])
    return 0


def minus(after, before):
    return {key: after[key] - before.get(key, 0) for key in after}


def seed_large(dovecot, size):
    """Replaces FRANK's folder FOLDER with one message of `size` bytes."""
    imap = Imap(dovecot)
    imap.run("LOGIN ", quoted(dovecot["FRANK_USER"]), " ", quoted(dovecot["FRANK_PASS"]))
    try:
        imap.run("DELETE " + FOLDER)
    except RuntimeError:
        pass
    imap.run("CREATE " + FOLDER)
    head = (b"From: Frank <frank@example.test>\r\nTo: Grace <grace@example.test>\r\n"
            b"Subject: Large\r\nMessage-ID: <large@example.test>\r\n"
            b"Date: Tue, 01 Dec 2020 10:00:00 +0000\r\n\r\n")
    lines = []
    length = len(head)
    n = 0
    while length < size - 80:
        line = b"Line %08d of the large message, which is copied whole.\r\n" % n
        lines.append(line)
        length += len(line)
        n += 1
    raw = head + b"".join(lines)
    raw += b"x" * (size - len(raw) - 2) + b"\r\n"
    imap.run("APPEND " + FOLDER, ' (\\Seen) "01-Dec-2020 10:00:00 +0000" ', raw)
    imap.run("LOGOUT")
    return len(raw)


def traced_driver(args, out):
    """A script that starts the driver under strace, each thread's read calls written to
    out.TID: the resumed start is traced from its first read of the journal on."""
    script = os.path.join(args.work, "staged-bench-traced-driver.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec strace -ff -qq -y -s 0 -e trace=read,pread64,readv,preadv "
                "-e signal=none -o %s %s \"$@\"\n" % (out, os.path.realpath(args.driver)))
    os.chmod(script, 0o755)
    return script


def traced_reads(out, profile):
    """Bytes the read calls in the traces out.* answered: on files under `profile`, and on
    everything else."""
    profile = os.path.realpath(profile)
    pattern = re.compile(r"^(?:p?readv?|pread64)\((\d+)<([^>]*)>.*= (\d+)$")
    files = other = 0
    folder, prefix = os.path.split(out)
    for name in os.listdir(folder):
        if not name.startswith(prefix + "."):
            continue
        with open(os.path.join(folder, name), errors="replace") as trace:
            for line in trace:
                found = pattern.search(line.strip())
                if not found:
                    continue
                if found.group(2).startswith(profile):
                    files += int(found.group(3))
                else:
                    other += int(found.group(3))
    return files, other


def program_pid(driver):
    """The driver's own pid: the child of strace where it runs under strace."""
    pid = driver.proc.pid
    with open("/proc/%d/comm" % pid) as comm:
        if comm.read().strip() != "strace":
            return pid
    with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
        return int(children.read().split()[0])


class MeasuredDriver(KillableDriver):
    """The driver with its resident size once it first answered."""

    def __init__(self, path, profile, env):
        super().__init__(path, profile, env)
        self.call("migration_runs", {}, timeout=120)
        self.pid = program_pid(self)
        self.base_kib = resident_kib(self.pid)
        self.base_files_kib = mapped_files_kib(self.pid)


def until_done(driver, run):
    view = {}
    while view.get("state") not in TERMINAL:
        time.sleep(0.05)
        view = driver.call("migration_status", {"id": run}, timeout=300).get("ok", {})
    if view.get("state") != "completed" or view.get("counts", {}).get("verified") != 1:
        raise RuntimeError("the run ended %s: %s" % (view.get("state"), view.get("counts")))


def one_run(args, dovecot, smtp, cyrus, env, proxy, kill):
    """A whole run of FOLDER on a new profile. Answers the measures of the process that ended
    it, and the storage writes of the whole run."""
    profile = tempfile.mkdtemp(prefix="staged-bench-", dir=args.work)
    driver = MeasuredDriver(args.driver, profile, env)
    first = driver
    try:
        pair, key = bench_pair(driver, dovecot, smtp, cyrus, proxy.session_url, FOLDER)
        base = resident_kib(driver.pid)
        base_files = mapped_files_kib(driver.pid)
        at_start = io_counts(driver.pid)
        killed = {}
        fault = None
        if kill:
            def stop():
                killed.update(minus(io_counts(first.pid), at_start))
                first.kill()
            fault = proxy.arm(Fault(lambda entry, _: entry["kind"] == "upload", "kill", stop))
        started = driver.call("migration_start", dict(pair, selections=[
            {"key": key, "target": None}]), timeout=300)
        if "ok" not in started:
            raise RuntimeError("migration_start: %s" % started)
        run = started["ok"]["id"]
        if not kill:
            until_done(driver, run)
            measured = minus(io_counts(driver.pid), at_start)
            mapped = (mapped_files_kib(driver.pid) - base_files) * 1024
            return (measured, (peak_kib(driver.pid) - base) * 1024, mapped,
                    measured["write_bytes"], None)
        if not fault.fired.wait(600):
            raise RuntimeError("the upload never came")
        proxy.next_generation()
        out = os.path.join(profile + "-trace", "reads")
        program = args.driver
        if args.strace:
            os.makedirs(os.path.dirname(out))
            program = traced_driver(args, out)
        driver = MeasuredDriver(program, profile, env)
        until_done(driver, run)
        measured = io_counts(driver.pid)
        peak = (peak_kib(driver.pid) - driver.base_kib) * 1024
        mapped = (mapped_files_kib(driver.pid) - driver.base_files_kib) * 1024
        files = traced_reads(out, profile) if args.strace else None
        return measured, peak, mapped, killed["write_bytes"] + measured["write_bytes"], files
    finally:
        driver.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--jmap-check", required=True)
    parser.add_argument("--mib", type=float, action="append",
                        help="the message's size; repeated, one after another (default 30, 33 "
                             "and 65: buffers that grow by doubling show just above a power of two)")
    parser.add_argument("--work", default=tempfile.gettempdir())
    parser.add_argument("--strace", action="store_true",
                        help="sum the resumed start's reads of its profile's files with strace")
    args = parser.parse_args()
    dovecot = read_env(os.path.join(args.peers, "dovecot", "peer.env"))
    smtp = read_env(os.path.join(args.peers, "smtp", "peer.env"))
    cyrus = read_env(os.path.join(args.peers, "cyrus", "peer.env"))
    os.makedirs(args.work, exist_ok=True)
    trust = os.path.join(args.work, "staged-bench-trust.pem")
    with open(trust, "w") as out:
        for part in (dovecot["CA_FILE"], smtp["CA_FILE"], cyrus["CA_FILE"]):
            with open(part) as f:
                out.write(f.read() + "\n")
    env = dict(os.environ, SSL_CERT_FILE=trust, QUILLMERE_PEERS_DIR=args.peers,
               QUILLMERE_JMAP_CHECK=args.jmap_check)
    for mib in args.mib or [30, 33, 65]:
        one_size(args, dovecot, smtp, cyrus, env, int(mib * 1024 * 1024))


def one_size(args, dovecot, smtp, cyrus, env, wanted):
    """Both runs of one message of `wanted` bytes, and their lines."""
    size = seed_large(dovecot, wanted)
    tls = os.path.dirname(cyrus["CA_FILE"])
    proxy = JmapRecorder(cyrus["JMAP_SESSION_URL"], cyrus["CA_FILE"],
                         os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"))
    try:
        results = {}
        for kill in (False, True):
            wait_for_indexing(cyrus)
            results[kill] = one_run(args, dovecot, smtp, cyrus, env, proxy, kill)
            subprocess.run(["/usr/bin/python3", "-I", "-B", args.jmap_check, "--session-url",
                            cyrus["JMAP_SESSION_URL"], "--user", cyrus["GRACE_USER"],
                            "--password", cyrus["GRACE_PASS"], "--cafile", cyrus["CA_FILE"],
                            "wipe"], check=True, stdout=subprocess.DEVNULL)
    finally:
        proxy.stop()

    def line(name, io, peak, mapped):
        return ("%s: read %.1f MB (%.2fx; storage %.1f MB), written %.1f MB (storage %.1f MB), "
                "peak %.1f MiB above base (%.2fx); %.1f MiB of it mapped files, "
                "the rest %.1f MiB (%.2fx)" % (
                    name, io["rchar"] / 1e6, io["rchar"] / size, io["read_bytes"] / 1e6,
                    io["wchar"] / 1e6, io["write_bytes"] / 1e6, peak / 2**20, peak / size,
                    mapped / 2**20, (peak - mapped) / 2**20, (peak - mapped) / size))

    whole, whole_peak, whole_mapped, whole_written, _ = results[False]
    resumed, resumed_peak, resumed_mapped, killed_written, files = results[True]
    print("message %.1f MiB" % (size / 2**20))
    print(line("uninterrupted run", whole, whole_peak, whole_mapped))
    print(line("resumed start", resumed, resumed_peak, resumed_mapped))
    if files:
        print("resumed start read from its profile's files %.1f MB (%.2fx), other reads %.1f MB"
              % (files[0] / 1e6, files[0] / size, files[1] / 1e6))
    print("storage writes of the whole run: uninterrupted %.1f MB, killed and resumed %.1f MB "
          "(%.2fx)" % (whole_written / 1e6, killed_written / 1e6,
                       killed_written / max(whole_written, 1)), flush=True)


if __name__ == "__main__":
    main()
