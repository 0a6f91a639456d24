"""An HTTPS proxy in front of a JMAP server that records what a client asks and can break a run.

    proxy = JmapRecorder(upstream_origin, upstream_cafile, cert, key)
    ... point the client at proxy.session_url ...
    proxy.arm(Fault(when, "drop" or "kill", on_kill)), proxy.requests(...), proxy.stop()

Everything is forwarded, one upstream connection per client connection. Each request is one
entry of `proxy.log`: its kind (session, api, upload, download, other), the generation of the
client it came from (the caller counts generations up as it starts a client again), the method
names of an API request and its calls (name and arguments), the emails of each Email/import,
whether an Email/query searched (filtered by more than its folder), a download's blob id, and an
upload's sha256 and the blob id the server answered for it. One armed Fault at a time: when its
`when(entry, proxy)` holds for a request, the request is forwarded (but for "cut") and the
server's answer read (so the server did the work; kept as the fault's `answer`), and then
instead of that answer
  - "drop" closes the client's connection (an answer lost on the way back);
  - "kill" calls `on_kill()` first (the caller ends the client's process), then closes;
  - "cut" does as "kill" before the request is forwarded: the server never sees it (a request
    lost on the way there).
Standard library only, like the checks beside it: it shares nothing with the program.
"""

import hashlib
import http.client
import http.server
import json
import ssl
import threading
import urllib.parse

HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
               "proxy-authorization", "proxy-authenticate", "expect", "accept-encoding", "host",
               "content-length"}


def searches(condition):
    """Whether an Email/query filter asks for more than the messages of a folder."""
    if not isinstance(condition, dict):
        return False
    if "conditions" in condition:
        return any(searches(c) for c in condition.get("conditions") or [])
    return any(key not in ("inMailbox", "operator") for key in condition)


class Fault:
    def __init__(self, when, action, on_kill=None):
        self.when = when
        self.action = action
        self.on_kill = on_kill
        self.fired = threading.Event()
        # the request it broke and the answer the client never had
        self.entry = None
        self.answer = None


class JmapRecorder:
    def __init__(self, upstream, upstream_cafile, cert, key):
        self.upstream = urllib.parse.urlsplit(upstream)
        self.upstream_tls = ssl.create_default_context(cafile=upstream_cafile)
        self.lock = threading.Lock()
        self.log = []
        self.generation = 0
        self.fault = None
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                self.upstream = None

            def finish(self):
                if self.upstream is not None:
                    self.upstream.close()
                super().finish()

            def do_GET(self):
                recorder._forward(self, None)

            def do_POST(self):
                recorder._forward(self, self._body())

            do_PUT = do_POST
            do_DELETE = do_GET

            def _body(self):
                if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                    parts = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return b"".join(parts)
                        parts.append(self.rfile.read(size))
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        tls.set_alpn_protocols(["http/1.1"])
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.origin = "https://127.0.0.1:%d" % self.server.server_address[1]
        self.session_url = self.origin + (self.upstream.path or "/")
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def arm(self, fault):
        with self.lock:
            self.fault = fault
        return fault

    def next_generation(self):
        with self.lock:
            self.generation += 1

    def mark(self):
        """A point in the log: requests(since=mark()) counts what came after it."""
        with self.lock:
            return len(self.log)

    def entries(self, since=0):
        with self.lock:
            return list(self.log[since:])

    def _describe(self, method, path, body):
        entry = {"generation": self.generation, "http": method, "path": path, "methods": [],
                 "calls": [], "imports": [], "searches": 0, "queries": 0, "blob": None}
        parts = urllib.parse.urlsplit(path).path.split("/")
        if method == "POST" and "upload" in parts:
            entry["kind"] = "upload"
            entry["sha256"] = hashlib.sha256(body or b"").hexdigest()
        elif method == "GET" and "download" in parts:
            entry["kind"] = "download"
            # /jmap/download/{accountId}/{blobId}/{name}
            at = parts.index("download")
            entry["blob"] = urllib.parse.unquote(parts[at + 2]) if len(parts) > at + 2 else None
        elif method == "POST":
            entry["kind"] = "api"
            try:
                calls = json.loads(body).get("methodCalls") or []
            except ValueError:
                calls = []
            for call in calls:
                name, args = call[0], call[1] if len(call) > 1 and isinstance(call[1], dict) else {}
                entry["methods"].append(name)
                entry["calls"].append([name, args])
                if name == "Email/import":
                    entry["imports"].append(len(args.get("emails") or {}))
                elif name == "Email/query":
                    entry["queries"] += 1
                    entry["searches"] += 1 if searches(args.get("filter")) else 0
        elif method == "GET" and "eventsource" not in parts:
            entry["kind"] = "session"
        else:
            entry["kind"] = "other"
        return entry

    def _forward(self, handler, body):
        with self.lock:
            entry = self._describe(handler.command, handler.path, body)
            self.log.append(entry)
            fault = self.fault
            if fault is not None and not fault.fired.is_set() and fault.when(entry, self):
                self.fault = None
                fault.entry = entry
            else:
                fault = None
        if fault is not None and fault.action == "cut":
            if fault.on_kill:
                fault.on_kill()
            fault.fired.set()
            handler.close_connection = True
            return
        headers = {k: v for k, v in handler.headers.items() if k.lower() not in HOP_HEADERS}
        headers["Host"] = self.upstream.netloc
        try:
            response = self._upstream(handler, body, headers)
        except (OSError, http.client.HTTPException):
            handler.close_connection = True
            return
        if fault is not None:
            # The server has done the work; its answer never reaches the client.
            fault.answer = response.read()
            self._note_blob(entry, fault.answer)
            if fault.action == "kill" and fault.on_kill:
                fault.on_kill()
            fault.fired.set()
            handler.close_connection = True
            return
        try:
            self._answer(handler, response, entry)
        except OSError:
            handler.close_connection = True

    def _upstream(self, handler, body, headers):
        for attempt in range(2):
            if handler.upstream is None:
                handler.upstream = http.client.HTTPSConnection(
                    self.upstream.hostname, self.upstream.port, context=self.upstream_tls,
                    timeout=600)
            try:
                handler.upstream.request(handler.command, handler.path, body=body,
                                         headers=headers)
                return handler.upstream.getresponse()
            except (OSError, http.client.HTTPException):
                # a kept-alive connection the server closed: one fresh try
                handler.upstream.close()
                handler.upstream = None
                if attempt == 1:
                    raise

    def _answer(self, handler, response, entry):
        handler.send_response(response.status, response.reason)
        for key, value in response.getheaders():
            if key.lower() not in HOP_HEADERS:
                handler.send_header(key, value)
        if response.getheader("Content-Length") is None and entry["kind"] == "other":
            # a stream (the event source): passed on as it comes
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            while True:
                chunk = response.read1(65536)
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                handler.wfile.flush()
                if not chunk:
                    return
        data = response.read()
        self._note_blob(entry, data)
        if entry["kind"] == "session" and response.status == 200:
            data = self._rewrite_session(data)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        handler.wfile.flush()

    def _note_blob(self, entry, data):
        if entry["kind"] != "upload":
            return
        try:
            blob = json.loads(data).get("blobId")
        except (AttributeError, ValueError):
            return
        with self.lock:
            entry["blobId"] = blob

    def _rewrite_session(self, data):
        """Absolute URLs of the server's own origin point at the proxy instead."""
        upstream = "%s://%s" % (self.upstream.scheme, self.upstream.netloc)
        try:
            session = json.loads(data)
        except ValueError:
            return data
        changed = False
        for key in ("apiUrl", "downloadUrl", "uploadUrl", "eventSourceUrl"):
            value = session.get(key)
            if isinstance(value, str) and value.startswith(upstream):
                session[key] = self.origin + value[len(upstream):]
                changed = True
        return json.dumps(session).encode() if changed else data


def tally(entries):
    """What a slice of the log adds up to: requests, API methods by name, uploads, downloads by
    blob id, imports (emails of each Email/import), searching queries."""
    methods, downloads, imports = {}, {}, []
    searched = 0
    for entry in entries:
        for name in entry["methods"]:
            methods[name] = methods.get(name, 0) + 1
        if entry["kind"] == "download":
            downloads[entry["blob"]] = downloads.get(entry["blob"], 0) + 1
        imports.extend(entry["imports"])
        searched += entry["searches"]
    return {"requests": len(entries), "methods": methods,
            "uploads": sum(1 for e in entries if e["kind"] == "upload"),
            "downloads": downloads, "imports": imports, "searches": searched}
