#!/usr/bin/env python3
"""How long /health waits while one large answer goes through the service.

Usage: large_answer_stall.py BRIDGE FAKE_MCP_SERVER BYTES IO_THREADS

Starts BRIDGE on a free loopback port with FAKE_MCP_SERVER as its MCP server, opens one
keep-alive connection per I/O thread (dealt out to the threads in turn) and one prober on fresh
connections, each sending GET /health every 2 ms, then reads resources/read of a BYTES-long
text. Prints the longest wait of each keep-alive connection and of the fresh connections, the
answer's time and the service's peak RSS before and after. A connection served on the thread
that builds the answer shows the build's length; the others show what the answer's own
encoding costs its thread.
"""
import os
import socket
import subprocess
import sys
import threading
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health(sock):
    sock.sendall(REQUEST)
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length"))
    while len(body) < length:
        body += sock.recv(65536)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))


def main():
    bridge, fake, size, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    port = free_port()
    env = dict(os.environ, MCP_SERVER_PATH=fake, PORT=str(port), BRIDGE_LISTEN_HOST="127.0.0.1",
               BRIDGE_IO_THREADS=str(threads), BRIDGE_LOG_MESSAGES="summary")
    service = subprocess.Popen([bridge], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.2)
        conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(threads)]
        for c in conns:
            health(c)
        before = peak_kib(service.pid)
        longest = [0.0] * (threads + 1)
        stop = threading.Event()

        def probe(i):
            while not stop.is_set():
                t = time.monotonic()
                if i < threads:
                    health(conns[i])
                else:
                    with socket.create_connection(("127.0.0.1", port)) as s:
                        health(s)
                longest[i] = max(longest[i], (time.monotonic() - t) * 1000)
                time.sleep(0.002)

        probers = [threading.Thread(target=probe, args=(i,)) for i in range(threads + 1)]
        for p in probers:
            p.start()
        time.sleep(0.3)
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(f"GET /api/mcp/resources/read?uri=size:{size} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: close\r\n\r\n".encode())
            while s.recv(1 << 20):
                pass
        took = (time.monotonic() - began) * 1000
        time.sleep(0.3)
        stop.set()
        for p in probers:
            p.join()
        print(f"io_threads={threads} answer_ms={took:.0f} peak_rss_kib={before}->{peak_kib(service.pid)} "
              f"health_max_ms_keepalive={[round(m, 1) for m in longest[:threads]]} "
              f"health_max_ms_fresh={longest[threads]:.1f}")
    finally:
        service.terminate()
        service.wait()


if __name__ == "__main__":
    main()
