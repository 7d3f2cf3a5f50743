#!/usr/bin/env python3
"""A camera stand-in for the tests: serves one picture on every path, on
127.0.0.1 and a port the system picks, over HTTP or HTTPS.

It can demand Basic or Digest authentication (MD5, qop=auth) or offer both,
declare its nonce stale after a number of pictures, close the connection
after a number of responses, never finish a TLS handshake, or send more
than its answer after each one (--extra: a bare CRLF, or a whole second
answer whose body is STALE-ANSWER; --extra-joined: in the body's write,
so over TLS in its last record) and keep the connection open. With --http2
an HTTPS camera offers only HTTP/2 (ALPN "h2"; python3-h2) and answers
each stream as the HTTP/1.1 camera answers a request, authentication
included (h2_camera.py is the one that sends frames between answers). Each
event goes as
one line to the --events file:

    accept CONN
    request CONN SCHEME STATUS USER-AGENT      (SCHEME "-" when none)

It prints "... port N (...)" once it listens, and stops by itself after --lifetime
seconds, or when its parent dies (the launcher sees to that).
"""
import argparse
import base64
import hashlib
import http.server
import os
import secrets
import select
import socketserver
import ssl
import sys
import threading
import warnings
import time

REALM = "camera"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_digest(value):
    """The name=value pairs of a Digest Authorization header."""
    fields = {}
    rest = value.strip()
    while rest:
        name, sep, rest = rest.partition("=")
        if not sep:
            break
        name = name.strip().lstrip(",").strip()
        rest = rest.lstrip()
        if rest.startswith('"'):
            end = rest.find('"', 1)
            fields[name] = rest[1:end]
            rest = rest[end + 1:]
        else:
            val, _, rest = rest.partition(",")
            fields[name] = val.strip()
        rest = rest.lstrip().lstrip(",")
    return fields


class Camera:
    def __init__(self, args):
        self.args = args
        self.picture = open(args.picture, "rb").read() if args.picture else b"picture"
        self.lock = threading.Lock()
        self.events = open(args.events, "a", buffering=1)
        self.conn_ids = 0
        self.nonce = secrets.token_hex(16)
        self.nonce_uses = 0

    def event(self, text):
        with self.lock:
            self.events.write(text + "\n")
            self.events.flush()

    def next_conn(self):
        with self.lock:
            self.conn_ids += 1
            return self.conn_ids

    def challenge_headers(self, stale=False):
        headers = []
        if self.args.auth in ("digest", "both"):
            headers.append('Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", '
                           'opaque="%s"%s' % (REALM, self.nonce, "0pq", ", stale=true" if stale else ""))
        if self.args.auth in ("basic", "both"):
            headers.append('Basic realm="%s"' % REALM)
        return headers

    def check(self, method, header):
        """(scheme offered, accepted, stale) for an Authorization header."""
        if not header:
            return "-", self.args.auth == "none", False
        scheme, _, value = header.partition(" ")
        if scheme == "Basic" and self.args.auth in ("basic", "both"):
            try:
                user, _, password = base64.b64decode(value).decode().partition(":")
            except ValueError:
                return scheme, False, False
            return scheme, (user, password) == (self.args.user, self.args.password), False
        if scheme == "Digest" and self.args.auth in ("digest", "both"):
            f = parse_digest(value)
            ha1 = md5("%s:%s:%s" % (self.args.user, REALM, self.args.password))
            ha2 = md5("%s:%s" % (method, f.get("uri", "")))
            want = md5(":".join([ha1, f.get("nonce", ""), f.get("nc", ""), f.get("cnonce", ""),
                                 f.get("qop", ""), ha2]))
            right = f.get("username") == self.args.user and f.get("response") == want and \
                f.get("qop") == "auth"
            with self.lock:
                if right and f.get("nonce") != self.nonce:
                    return scheme, False, True  # right password, old nonce
                if right:
                    self.nonce_uses += 1
                    if self.args.stale_after and self.nonce_uses >= self.args.stale_after:
                        # This picture is the nonce's last one.
                        self.nonce = secrets.token_hex(16)
                        self.nonce_uses = 0
            return scheme, right, False
        return scheme, False, False


    def answer(self, conn, authorization, user_agent):
        """(status, [(name, value)], body) for a GET; records the request."""
        scheme, accepted, stale = self.check("GET", authorization)
        status = 200 if accepted else 401
        self.event("request %d %s %d %s" % (conn, scheme, status,
                                            (user_agent or "-").replace(" ", "_")))
        body = self.picture if accepted else b"unauthorised"
        headers = [] if accepted else \
            [("WWW-Authenticate", value) for value in self.challenge_headers(stale)]
        headers.append(("Content-Type", "image/jpeg" if accepted else "text/plain"))
        headers.append(("Content-Length", str(len(body))))
        return status, headers, body


def serve_http2(camera, sock, conn):
    """Answers the streams of one HTTP/2 connection until the client goes."""
    import h2.config
    import h2.connection
    import h2.events
    h2conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    h2conn.initiate_connection()
    sock.sendall(h2conn.data_to_send())
    pending = {}  # stream: body bytes the flow-control window has not let out yet
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in h2conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                fields = dict(ev.headers)
                status, headers, body = camera.answer(conn, fields.get("authorization"),
                                                      fields.get("user-agent"))
                h2conn.send_headers(ev.stream_id, [(":status", str(status))] +
                                    [(n.lower(), v) for n, v in headers])
                pending[ev.stream_id] = body
            elif isinstance(ev, h2.events.ConnectionTerminated):
                return
        for stream in list(pending):
            body = pending[stream]
            while body:
                size = min(len(body), h2conn.local_flow_control_window(stream),
                           h2conn.max_outbound_frame_size)
                if size <= 0:
                    break
                h2conn.send_data(stream, body[:size])
                body = body[size:]
            pending[stream] = body
            if not body:
                h2conn.end_stream(stream)
                del pending[stream]
        sock.sendall(h2conn.data_to_send())


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        camera = self.server.camera
        self.conn = camera.next_conn()
        self.answered = 0
        camera.event("accept %d" % self.conn)
        if camera.args.stall_handshake:
            # Holds the connection and never answers, TLS or not.
            self.server.stopping.wait(camera.args.lifetime)
            raise ConnectionAbortedError
        if self.server.tls is not None:
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        if camera.args.http2:
            serve_http2(camera, self.request, self.conn)
            raise ConnectionAbortedError
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        camera = self.server.camera
        status, headers, body = camera.answer(self.conn, self.headers.get("Authorization"),
                                              self.headers.get("User-Agent"))
        self.answered += 1
        close = camera.args.close_after and self.answered >= camera.args.close_after
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        extra = {"none": b"", "crlf": b"\r\n",
                 "answer": b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"
                           b"Content-Length: 12\r\n\r\nSTALE-ANSWER"}[camera.args.extra]
        if camera.args.extra_joined or not isinstance(self.connection, ssl.SSLSocket):
            # One write: over TLS the excess shares the body's last record.
            # Plain TCP has no records to keep apart, and a write of its own
            # would race the client's next request: excess that comes after
            # the request went out is, to any client, that request's answer.
            self.wfile.write(body + extra)
        else:
            # A write of its own: over TLS, a record of its own.
            self.wfile.write(body)
            if extra:
                self.wfile.write(extra)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that refused the certificate, or went away


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", required=True)
    p.add_argument("--picture")
    p.add_argument("--auth", choices=["none", "basic", "digest", "both"], default="none")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="")
    p.add_argument("--stale-after", type=int, default=0,
                   help="a new nonce after this many pictures; the old one is then stale")
    p.add_argument("--close-after", type=int, default=0,
                   help="close each connection after this many responses")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--stall-handshake", action="store_true")
    p.add_argument("--extra", choices=["none", "crlf", "answer"], default="none",
                   help="bytes sent after each answer")
    p.add_argument("--extra-joined", action="store_true",
                   help="send them in the same write as the answer's body")
    p.add_argument("--http2", action="store_true", help="HTTPS over HTTP/2 only")
    p.add_argument("--old-tls", action="store_true",
                   help="TLS 1.0 only, at OpenSSL's security level 0 (a camera of a few years ago)")
    p.add_argument("--lifetime", type=float, default=600)
    args = p.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.camera = Camera(args)
    server.stopping = threading.Event()
    server.tls = None
    if args.cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if args.old_tls:
            # Before the key is loaded: at the default level it is too weak.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                server.tls.minimum_version = ssl.TLSVersion.TLSv1
                server.tls.maximum_version = ssl.TLSVersion.TLSv1
            server.tls.set_ciphers("DEFAULT:@SECLEVEL=0")
        server.tls.load_cert_chain(args.cert, args.key)
        if args.http2:
            server.tls.set_alpn_protocols(["h2"])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("Serving camera on 127.0.0.1 port %d (%s)" % (server.server_address[1], args.auth),
          flush=True)
    deadline = time.monotonic() + args.lifetime
    # Also stops when the launcher closes the pipe on stdin.
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], max(0, deadline - time.monotonic()))
        if ready and os.read(sys.stdin.fileno(), 1) == b"":
            break
    server.stopping.set()
    server.shutdown()


if __name__ == "__main__":
    main()
