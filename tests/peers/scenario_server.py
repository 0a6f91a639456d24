#!/usr/bin/env python3
"""Loopback scenario hosts for server discovery.

Reads a JSON configuration (see scenario.sh) and serves, until killed:
- forwarders: TCP listeners on scenario addresses and standard ports that pass every byte to a
  real peer (Dovecot, the submission sink), so TLS ends at the real server;
- silent listeners: accept and never answer;
- HTTPS answers chosen by the Host header: autoconfiguration documents (good; trickling for the
  silent domain) and Exchange endpoints (401 with chosen challenges, 200, a redirect, silence);
- a plain HTTP control port: GET /counts gives, per listener "address:port", the connections
  accepted and still open; POST /reset sets the accepted counts to zero.
"""
import asyncio
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

counts = {}
counts_lock = threading.Lock()


def count(key, accepted=0, open_delta=0):
    with counts_lock:
        entry = counts.setdefault(key, {"accepted": 0, "open": 0})
        entry["accepted"] += accepted
        entry["open"] += open_delta


def split(address):
    host, port = address.rsplit(":", 1)
    return host, int(port)


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


def forwarder(key, target):
    async def serve(reader, writer):
        count(key, accepted=1, open_delta=1)
        try:
            host, port = split(target)
            up_reader, up_writer = await asyncio.open_connection(host, port)
            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        except OSError:
            writer.close()
        finally:
            count(key, open_delta=-1)

    return serve


def silent(key):
    async def serve(reader, writer):
        count(key, accepted=1, open_delta=1)
        try:
            while await reader.read(65536):
                pass
        except (ConnectionError, OSError):
            pass
        finally:
            count(key, open_delta=-1)
            writer.close()

    return serve


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    documents = "."
    exchange = {}

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.headers.get("Host", "-"), fmt % args))

    def host(self):
        return self.headers.get("Host", "").split(":")[0].lower()

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        key = "https:" + self.host()
        count(key, accepted=1, open_delta=1)
        try:
            self.answer()
        finally:
            count(key, open_delta=-1)

    def answer(self):
        host = self.host()
        path = self.path.split("?")[0]
        if path == "/EWS/Exchange.asmx" and host in self.exchange:
            mode = self.exchange[host]
            if mode == "silent":
                # Hold the request unanswered until the client gives up and closes.
                self.connection.settimeout(60)
                try:
                    while self.connection.recv(4096):
                        pass
                except OSError:
                    pass
                self.close_connection = True
                return
            if mode == "ok":
                return self.reply(200, b"<ok/>", [("Content-Type", "text/xml")])
            if mode == "redirect":
                return self.reply(302, b"", [("Location", "https://example.test/EWS/Exchange.asmx")])
            return self.reply(401, b"", [("WWW-Authenticate", v) for v in mode])
        if path == "/mail/config-v1.1.xml" and host.startswith("autoconfig."):
            name = os.path.join(self.documents, host[len("autoconfig."):] + ".xml")
            if host.startswith("autoconfig.silent."):
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                for _ in range(120):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.25)
                return
            if os.path.isfile(name):
                with open(name, "rb") as f:
                    return self.reply(200, f.read(), [("Content-Type", "text/xml")])
        self.reply(404)


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, body):
        data = json.dumps(body, sort_keys=True).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with counts_lock:
            self.reply(counts)

    def do_POST(self):
        with counts_lock:
            for entry in counts.values():
                entry["accepted"] = 0
            self.reply(counts)


def start_thread(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


async def main(config):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(config["cert"], config["key"])
    Handler.documents = config["documents"]
    Handler.exchange = config["exchange"]
    for address in config["https"]:
        server = TlsServer(split(address), Handler)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        start_thread(server)
    control = TlsServer(split(config["control"]), Control)
    start_thread(control)
    servers = []
    for listen, target in config["forward"].items():
        count(listen)
        host, port = split(listen)
        servers.append(await asyncio.start_server(forwarder(listen, target), host, port))
    for listen in config["silent"]:
        count(listen)
        host, port = split(listen)
        servers.append(await asyncio.start_server(silent(listen), host, port))
    with open(config["ready"], "w") as f:
        f.write(str(os.getpid()))
    await asyncio.Event().wait()


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        asyncio.run(main(json.load(f)))
