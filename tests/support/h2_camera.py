#!/usr/bin/env python3
"""An HTTP/2 camera stand-in for the tests (python3-h2 over TLS with ALPN
h2): serves --picture on every path, on 127.0.0.1 and a port the system
picks, and after each answer sends frames that are no answer: --after ping
(a PING), settings (a SETTINGS frame) or none. Each accepted connection
goes as a line "accept N" to the --events file.

--next says what a connection does with the requests after its first:
answer them (none), close the TCP connection at the second (close), leave
them unanswered (ignore); stall-once answers the camera's second request
with its headers and half its body, and then nothing.

It prints "... port N" once it listens, and stops by itself after
--lifetime seconds, or when the pipe on its stdin closes (the launcher).
"""
import argparse
import os
import select
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


REQUESTS_LOCK = threading.Lock()
REQUESTS = [0]  # of the whole camera


def serve(sock, args, picture):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = 0  # of this connection
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                requests += 1
                with REQUESTS_LOCK:
                    REQUESTS[0] += 1
                    overall = REQUESTS[0]
                if requests > 1 and args.next == "close":
                    return
                if requests > 1 and args.next == "ignore":
                    continue
                headers = [(":status", "200"), ("content-type", "image/png"),
                           ("content-length", str(len(picture)))]
                conn.send_headers(event.stream_id, headers)
                if overall == 2 and args.next == "stall-once":
                    conn.send_data(event.stream_id, picture[:len(picture) // 2])
                    sock.sendall(conn.data_to_send())
                    continue
                conn.send_data(event.stream_id, picture, end_stream=True)
                sock.sendall(conn.data_to_send())
                if args.after == "ping":
                    conn.ping(b"zq-ping!")
                elif args.after == "settings":
                    conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})
        sock.sendall(conn.data_to_send())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", required=True)
    p.add_argument("--picture", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--after", choices=["none", "ping", "settings"], default="none")
    p.add_argument("--next", choices=["none", "close", "ignore", "stall-once"], default="none")
    p.add_argument("--lifetime", type=float, default=600)
    args = p.parse_args()
    picture = open(args.picture, "rb").read()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["h2"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    events = open(args.events, "a", buffering=1)
    lock = threading.Lock()
    count = [0]

    def accept_loop():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            with lock:
                count[0] += 1
                events.write("accept %d\n" % count[0])
                events.flush()
            threading.Thread(target=handle, args=(raw,), daemon=True).start()

    def handle(raw):
        try:
            with tls.wrap_socket(raw, server_side=True) as sock:
                serve(sock, args, picture)
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass  # the client went away or refused

    threading.Thread(target=accept_loop, daemon=True).start()
    print("Serving h2 camera on 127.0.0.1 port %d" % listener.getsockname()[1], flush=True)
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], max(0, deadline - time.monotonic()))
        if ready and os.read(sys.stdin.fileno(), 1) == b"":
            break
    listener.close()


if __name__ == "__main__":
    main()
