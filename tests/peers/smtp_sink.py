"""Submission sink for tests: STARTTLS (19587) and implicit TLS (19465), AUTH PLAIN/LOGIN,
keeping every accepted message as NNNNNN.eml plus a NNNNNN.json completion marker.

Usage: python3 -I -B smtp_sink.py WORKDIR SUBMISSION_PORT SUBMISSIONS_PORT
"""
import asyncio
import datetime
import hashlib
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

WORKDIR, SUBMISSION_PORT, SUBMISSIONS_PORT = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
SUBMITTED = os.path.join(WORKDIR, "submitted")
DOMAIN = "example.test"


def load_users():
    users = {}
    with open(os.path.join(WORKDIR, "etc", "smtp-users"), encoding="utf-8") as f:
        for line in f:
            name, sep, password = line.rstrip("\n").partition(":")
            if sep:
                users[name] = password
    return users


USERS = load_users()


def authenticate(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    login = auth_data.login.decode("utf-8", "replace")
    password = auth_data.password.decode("utf-8", "replace")
    if login.endswith("@" + DOMAIN):
        login = login[: -len(DOMAIN) - 1]
    if login in USERS and USERS[login] == password:
        session.sink_user = login
        session.sink_mechanism = mechanism
        return AuthResult(success=True, auth_data=login)
    return AuthResult(success=False, handled=False)


def next_id():
    highest = 0
    for name in os.listdir(SUBMITTED):
        stem = name.split(".", 1)[0]
        if stem.isdigit():
            highest = max(highest, int(stem))
    return "%06d" % (highest + 1)


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


class Handler:
    def __init__(self, listener, port):
        self.listener = listener
        self.port = port
        self.lock = asyncio.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0].lower()
        if local.startswith("reject"):
            return "550 5.1.1 <%s>: recipient rejected (test sink)" % address
        if local.startswith("defer"):
            return "451 4.3.0 <%s>: try again later (test sink)" % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.append(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or b""
        ssl_object = session.ssl.get("ssl_object") if isinstance(session.ssl, dict) else None
        if ssl_object is None and server.transport is not None:
            ssl_object = server.transport.get_extra_info("ssl_object")
        async with self.lock:
            ident = next_id()
            eml = ident + ".eml"
            write_atomic(os.path.join(SUBMITTED, eml), data)
            record = {
                "id": ident,
                "eml": eml,
                "listener": self.listener,
                "port": self.port,
                "auth_user": getattr(session, "sink_user", None),
                "auth_mechanism": getattr(session, "sink_mechanism", None),
                "tls_version": ssl_object.version() if ssl_object else None,
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "rcpt_options": envelope.rcpt_options,
                "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
                "helo": session.host_name,
                "received": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            }
            write_atomic(os.path.join(SUBMITTED, ident + ".json"),
                         json.dumps(record, ensure_ascii=False).encode("utf-8"))
        return "250 2.0.0 Ok: stored as %s" % ident


def make_smtp(handler, context, implicit):
    return SMTP(
        handler,
        hostname="mail." + DOMAIN,
        tls_context=None if implicit else context,
        require_starttls=not implicit,
        auth_required=True,
        auth_require_tls=not implicit,
        authenticator=authenticate,
        enable_SMTPUTF8=True,
        data_size_limit=64 * 1024 * 1024,
        decode_data=False,
    )


async def main():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(WORKDIR, "tls", "server.pem"),
                            os.path.join(WORKDIR, "tls", "server.key"))
    loop = asyncio.get_running_loop()
    submission = Handler("submission-starttls", SUBMISSION_PORT)
    submissions = Handler("submissions-tls", SUBMISSIONS_PORT)
    servers = [
        await loop.create_server(lambda: make_smtp(submission, context, False), "127.0.0.1", SUBMISSION_PORT),
        await loop.create_server(lambda: make_smtp(submissions, context, True), "127.0.0.1", SUBMISSIONS_PORT,
                                 ssl=context),
    ]
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in servers:
        s.close()
        await s.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
