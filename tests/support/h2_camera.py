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
With --reset CODE, a request for any path but /next* gets the picture's
header and the first half of its body, then RST_STREAM with that error
code instead of END_STREAM; --no-length leaves content-length out of
that header. With --stream-parts N, such a request gets an MJPEG stream
instead (multipart/x-mixed-replace, boundary "frame"): N parts, each the
picture with its own content-length, one every 0.1 s, for as long as the
client keeps the stream.

With --stall FRAME, a request for any path but /next* gets the picture's
header (none with --stall-without-headers) and then no answer, only a
frame that carries none once a second: ping (PING), settings (SETTINGS),
window-update (WINDOW_UPDATE) or empty-data (a DATA frame of no bytes),
until the client resets the stream or closes.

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


def send_cut(sock, conn, stream_id, args, picture):
    """Half the picture, then a reset where END_STREAM belongs. The half
    goes out first and the reset a moment later, as from a camera cut off
    in the middle: a reset in the same read as the header would end the
    stream before the client has seen any of it."""
    headers = [(":status", "200"), ("content-type", "image/png")]
    if not args.no_length:
        headers.append(("content-length", str(len(picture))))
    conn.send_headers(stream_id, headers)
    half = picture[:len(picture) // 2]
    step = conn.max_outbound_frame_size
    for at in range(0, len(half), step):
        conn.send_data(stream_id, half[at:at + step])
    sock.sendall(conn.data_to_send())
    time.sleep(0.3)
    conn.reset_stream(stream_id, error_code=args.reset)


def stream_kept(sock, conn, stream_id, pending, wait):
    """Waits up to wait seconds for what the client sends, which goes to
    pending; False once the client closed or reset the stream."""
    ready, _, _ = select.select([sock], [], [], wait)
    if ready or sock.pending():
        data = sock.recv(65536)
        if not data:
            return False
        pending.extend(conn.receive_data(data))
        if any(isinstance(e, h2.events.StreamReset) and e.stream_id == stream_id
               for e in pending):
            return False
    return True


def send_stream(sock, conn, stream_id, args, picture, pending):
    """MJPEG parts until the client resets the stream or N are out. What
    the client sends meanwhile (its reset, its next request) goes to
    pending, for the connection's loop."""
    conn.send_headers(stream_id, [(":status", "200"),
                                  ("content-type", "multipart/x-mixed-replace; boundary=frame")])
    step = conn.max_outbound_frame_size
    part = (b"--frame\r\nContent-Type: image/png\r\nContent-Length: %d\r\n\r\n"
            % len(picture)) + picture + b"\r\n"
    for _ in range(args.stream_parts):
        try:
            for at in range(0, len(part), step):
                conn.send_data(stream_id, part[at:at + step])
        except h2.exceptions.StreamClosedError:
            return
        sock.sendall(conn.data_to_send())
        if not stream_kept(sock, conn, stream_id, pending, 0.1):
            return


def stall_stream(sock, conn, stream_id, args, picture, pending):
    """The header, then a frame that is no answer each second, for as long
    as the client keeps the stream. What the client sends meanwhile goes to
    pending, for the connection's loop."""
    if not args.stall_without_headers:
        conn.send_headers(stream_id, [(":status", "200"), ("content-type", "image/png"),
                                      ("content-length", str(len(picture)))])
        sock.sendall(conn.data_to_send())
    for _ in range(int(args.lifetime)):
        if not stream_kept(sock, conn, stream_id, pending, 1.0):
            return
        try:
            if args.stall == "ping":
                conn.ping(b"zq-stall")
            elif args.stall == "settings":
                conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})
            elif args.stall == "window-update":
                conn.increment_flow_control_window(1)
            else:
                conn.send_data(stream_id, b"")
        except h2.exceptions.StreamClosedError:
            return
        sock.sendall(conn.data_to_send())


def answer(sock, conn, event, args, picture, pending):
    path = dict(event.headers).get(b":path", b"")
    if args.stall and not path.startswith(b"/next"):
        stall_stream(sock, conn, event.stream_id, args, picture, pending)
        return
    if args.stream_parts and not path.startswith(b"/next"):
        send_stream(sock, conn, event.stream_id, args, picture, pending)
        return
    if args.reset is not None and not path.startswith(b"/next"):
        send_cut(sock, conn, event.stream_id, args, picture)
        return
    conn.send_headers(event.stream_id, [(":status", "200"),
                                        ("content-type", "image/png"),
                                        ("content-length", str(len(picture)))])
    conn.send_data(event.stream_id, picture, end_stream=True)
    sock.sendall(conn.data_to_send())
    if args.after == "ping":
        conn.ping(b"zq-ping!")
    elif args.after == "settings":
        conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})


def serve(sock, args, picture):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = 0  # of this connection
    pending = []
    while True:
        if not pending:
            data = sock.recv(65536)
            if not data:
                return
            pending.extend(conn.receive_data(data))
        event = pending.pop(0)
        if isinstance(event, h2.events.RequestReceived):
            requests += 1
            with REQUESTS_LOCK:
                REQUESTS[0] += 1
                overall = REQUESTS[0]
            if requests > 1 and args.next == "close":
                return
            if requests > 1 and args.next == "ignore":
                pass
            elif overall == 2 and args.next == "stall-once":
                conn.send_headers(event.stream_id, [(":status", "200"),
                                                    ("content-type", "image/png"),
                                                    ("content-length", str(len(picture)))])
                conn.send_data(event.stream_id, picture[:len(picture) // 2])
            else:
                answer(sock, conn, event, args, picture, pending)
        sock.sendall(conn.data_to_send())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", required=True)
    p.add_argument("--picture", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--after", choices=["none", "ping", "settings"], default="none")
    p.add_argument("--next", choices=["none", "close", "ignore", "stall-once"], default="none")
    p.add_argument("--reset", type=int, default=None)
    p.add_argument("--no-length", action="store_true")
    p.add_argument("--stream-parts", type=int, default=0)
    p.add_argument("--stall", choices=["ping", "settings", "window-update", "empty-data"],
                   default=None)
    p.add_argument("--stall-without-headers", action="store_true")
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
