#!/usr/bin/env python3
"""The telegram application against the running runtime.

Starts `Velmora --dir DIR` (ports of its own) on an application that serves telegrams on TCP,
echoes UDP datagrams and logs every telegram to a file; plays the peer over
loopback and checks every reply byte for byte; then stops the application
through the workbench port and checks that the peer's connection was closed,
the log is complete and no port or file of the application is still open.

usage: telegram_end_to_end.py VELMORA MAKE_TELEGRAM_APP WORKBENCH_REQUEST
"""
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TIMEOUT = 10.0


# Ports of the test's own, as tools/test_support/own_port.h hands them out (it
# says why): outside the kernel's ephemeral range, in blocks of 32 from 20000
# claimed by an abstract socket name held until the process ends, each checked
# free by a bind without address reuse.
FIRST_PORT, BLOCK_SIZE = 20000, 32
claims = []


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(word) for word in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def own_block():
    low, high = ephemeral_range()
    blocks = (65536 - FIRST_PORT) // BLOCK_SIZE
    start = random.randrange(blocks)
    for i in range(blocks):
        block = (start + i) % blocks
        first = FIRST_PORT + block * BLOCK_SIZE
        if first + BLOCK_SIZE - 1 >= low and first <= high:
            continue
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind("\0velmora-test-ports-%d" % block)
        except OSError:
            claim.close()
            continue
        claims.append(claim)
        return range(first, first + BLOCK_SIZE)
    raise RuntimeError("no block of test ports is left")


def own_ports():
    while True:
        yield from own_block()


ports = own_ports()


def free_port(kind):
    for port in ports:
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("", port))
            except OSError:
                continue
            return port


def config_bin(workbench_port):
    # Four LAN words, the retain file's base name (33 bytes), a pad byte and
    # the workbench port: 52 bytes, little-endian.
    return struct.pack("<4I33sxH", 0, 0, 0, 0, b"Retain", workbench_port)


def request(telegram_id, value, text):
    return struct.pack(">hi", telegram_id, value) + struct.pack("B", len(text)) + text


def expected_reply(telegram_id, value, text):
    doubled = (value * 2 + 2**31) % 2**32 - 2**31
    return struct.pack(">hi", telegram_id, doubled) + text + b"\0"


def receive_exactly(sock, count):
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while len(data) < count:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def connect_when_listening(port):
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=1.0)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def closed_by_peer(sock):
    sock.settimeout(TIMEOUT)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True  # the runtime closes its sockets abortively
    except socket.timeout:
        return False


def port_is_free(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def open_files(pid):
    folder = "/proc/%d/fd" % pid
    names = []
    for fd in os.listdir(folder):
        try:
            names.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return names


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def run(velmora, make_app, workbench_request, folder):
    workbench_port = free_port(socket.SOCK_STREAM)
    event_port = free_port(socket.SOCK_STREAM)
    tcp_port = free_port(socket.SOCK_STREAM)
    udp_port = free_port(socket.SOCK_DGRAM)
    with open(os.path.join(folder, "Config.bin"), "wb") as f:
        f.write(config_bin(workbench_port))
    subprocess.run([make_app, folder, str(tcp_port), str(udp_port)], check=True)

    log = open(os.path.join(folder, "runtime.log"), "wb")
    environment = dict(os.environ, VELMORA_CONTROLLER_ROOT=os.path.join(folder, "controller"))
    runtime = subprocess.Popen([velmora, "--dir", folder, "--event-port", str(event_port), "--discovery-port", "0"],
                               stdout=log, stderr=subprocess.STDOUT, env=environment)
    try:
        telegrams = [(1, 7, b"first"), (-2, -100000, b""), (300, 2**30, b"x" * 40), (4, 0, b"last")]
        # One connection takes most telegrams and closes; the next is accepted.
        first = connect_when_listening(tcp_port)
        for telegram in telegrams[:3]:
            first.sendall(request(*telegram))
            want = expected_reply(*telegram)
            got = receive_exactly(first, len(want))
            check(got == want, "reply %r, expected %r" % (got, want))
        first.close()

        second = connect_when_listening(tcp_port)
        second.sendall(request(*telegrams[3]))
        want = expected_reply(*telegrams[3])
        check(receive_exactly(second, len(want)) == want, "the next connection is served")

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            udp.settimeout(TIMEOUT)
            for datagram in (b"ping", bytes(range(256)) * 2, struct.pack(">IHB", 0xDEADBEEF, 513, 7)):
                udp.sendto(datagram, ("127.0.0.1", udp_port))
                echo, sender = udp.recvfrom(2048)
                check(echo == datagram, "echo %r of %r" % (echo[:16], datagram[:16]))
                check(sender[1] == udp_port, "the echo comes from the application's port")

        stop = subprocess.run([workbench_request, str(workbench_port), "stop", "Telegram"],
                              capture_output=True, text=True, timeout=TIMEOUT)
        check(stop.returncode == 0, "stop answered %r %r" % (stop.stdout, stop.stderr))
        check(closed_by_peer(second), "the stop closes the peer's connection")
        second.close()

        with open(os.path.join(folder, "telegram.log"), "rb") as f:
            lines = f.read()
        # A line without characters writes nothing, so the empty text leaves no line.
        check(lines == b"".join(t[2] + b"\r\n" for t in telegrams if t[2]), "log %r" % lines)
        check(port_is_free(socket.SOCK_STREAM, tcp_port), "the listening port is closed")
        check(port_is_free(socket.SOCK_DGRAM, udp_port), "the UDP port is closed")
        check(not any(name.endswith("telegram.log") for name in open_files(runtime.pid)),
              "the log file is closed")
    finally:
        runtime.send_signal(signal.SIGTERM)
        try:
            runtime.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            runtime.kill()
            runtime.wait()
        log.close()
    check(runtime.returncode == 0, "the runtime ended with %r" % runtime.returncode)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="velmora_telegram.") as folder:
        try:
            run(*sys.argv[1:], folder)
        except Exception:
            with open(os.path.join(folder, "runtime.log"), "rb") as f:
                sys.stderr.write(f.read().decode(errors="replace"))
            raise
    print("telegram, UDP and file round trips passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
