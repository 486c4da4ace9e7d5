#!/usr/bin/env python3
"""One large tools/call echo round trip through the service, timed from the client's side.

Usage: big_call.py PORT BYTES TIMES_FILE

Sends POST /api/mcp/tools/call with {"name":"echo","arguments":{"text":...}}, a text of BYTES
bytes (lines of 63 letters and a line feed), and reads the whole answer. The load server, started
with LOAD_SERVER_TIMES=TIMES_FILE, notes when the request line was all in ("line_in") and when its
answer was all out ("answer_out"); both clocks are the steady clock, so the service's share is
(line_in - last byte sent) + (first byte received - answer_out).

Prints one line of key=value pairs: status, body_bytes, total_ms, to_child_ms, from_child_ms,
service_ms, child_ms.
"""
import socket
import sys
import time


def main():
    port, size, times_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    line = b"a" * 63 + b"\\n"
    text = line * (size // 64) + b"a" * (size % 64)
    body = b'{"name":"echo","arguments":{"text":"' + text + b'"}}'
    head = (
        "POST /api/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-ID: big-call\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode()
    open(times_file, "w").close()

    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = time.monotonic_ns()
    sock.sendall(head)
    sock.sendall(body)
    sent = time.monotonic_ns()
    del body, text
    first = None
    received = bytearray()
    header_end = -1
    content_length = None
    chunk = bytearray(1 << 20)
    view = memoryview(chunk)
    while True:
        n = sock.recv_into(view)
        if n == 0:
            break
        if first is None:
            first = time.monotonic_ns()
        received += view[:n]
        if header_end < 0:
            header_end = received.find(b"\r\n\r\n")
            if header_end >= 0:
                for field in received[:header_end].split(b"\r\n")[1:]:
                    name, _, value = field.partition(b":")
                    if name.strip().lower() == b"content-length":
                        content_length = int(value)
        if header_end >= 0 and content_length is not None and len(received) - header_end - 4 >= content_length:
            break
    done = time.monotonic_ns()
    sock.close()
    status = received[9:12].decode() if len(received) >= 12 else "none"
    moments = {}
    with open(times_file) as f:
        for entry in f:
            what, ns = entry.split()
            moments[what] = int(ns)
    to_child = (moments["line_in"] - sent) / 1e6 if "line_in" in moments else float("nan")
    from_child = (first - moments["answer_out"]) / 1e6 if "answer_out" in moments and first else float("nan")
    child = (moments["answer_out"] - moments["line_in"]) / 1e6 if len(moments) == 2 else float("nan")
    print(
        f"status={status} body_bytes={content_length} total_ms={(done - start) / 1e6:.0f} "
        f"to_child_ms={to_child:.0f} from_child_ms={from_child:.0f} service_ms={to_child + from_child:.0f} "
        f"child_ms={child:.0f}"
    )


if __name__ == "__main__":
    main()
