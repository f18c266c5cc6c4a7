#!/usr/bin/python3
"""Soak run of the application on the host board (not part of CI).

Runs build/app_yolov6_cam for a while with 50 WebSocket clients on loopback: well-behaved readers
of both sub-protocols, clients that never read, clients that connect and drop again and again,
and clients that send garbage. Reports the process's resident memory and open descriptors after
the warm-up and at the end, the frames per second that a well-behaved client received in each
interval, and the exit status after SIGTERM. The application's standard error goes to a file
(nothing it writes can make it wait) and is printed at the end. An application that ends before
SIGTERM fails the run.

    /usr/bin/python3 tests/soak/soak.py [--seconds 600] [--build build] [--interval 30]
"""
import argparse
import base64
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HANDSHAKE = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Protocol: {protocol}\r\n\r\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def upgraded(port, protocol, timeout=5.0):
    """A socket upgraded on the sub-protocol, or None."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(HANDSHAKE.format(key=key, protocol=protocol).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                s.close()
                return None
            answer += chunk
        if b" 101 " not in answer.split(b"\r\n", 1)[0]:
            s.close()
            return None
        return s, answer.split(b"\r\n\r\n", 1)[1]
    except OSError:
        return None


class Reader:
    """Reads whole messages and counts them; the count per interval is the client's rate."""

    def __init__(self, port, protocol):
        self.port, self.protocol, self.messages, self.stop = port, protocol, 0, False

    def run(self):
        while not self.stop:
            got = upgraded(self.port, self.protocol)
            if got is None:
                time.sleep(0.5)
                continue
            s, buffer = got
            s.settimeout(2.0)
            try:
                while not self.stop:
                    while len(buffer) >= 2:
                        length, header = buffer[1] & 0x7F, 2
                        if length == 126:
                            if len(buffer) < 4:
                                break
                            length, header = int.from_bytes(buffer[2:4], "big"), 4
                        elif length == 127:
                            if len(buffer) < 10:
                                break
                            length, header = int.from_bytes(buffer[2:10], "big"), 10
                        if len(buffer) < header + length:
                            break
                        if buffer[0] & 0x0F in (1, 2):
                            self.messages += 1
                        buffer = buffer[header + length:]
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        break
                    buffer += chunk
            except OSError:
                pass
            s.close()


def never_reads(port, stop):
    held = []
    while not stop.is_set():
        if len(held) < 1:
            got = upgraded(port, random.choice(["mjpeg", "json"]))
            if got:
                got[0].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                held.append(got[0])
        stop.wait(1.0)
    for s in held:
        s.close()


def connect_and_drop(port, stop):
    while not stop.is_set():
        got = upgraded(port, random.choice(["mjpeg", "json"]))
        if got:
            got[0].close()
        stop.wait(random.uniform(0.05, 0.5))


def garbage(port, stop):
    rng = random.Random(threading.get_ident())
    while not stop.is_set():
        try:
            if rng.random() < 0.5:
                got = upgraded(port, "json")
                if got:
                    got[0].sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 300))))
                    got[0].close()
            else:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    s.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 600))))
        except OSError:
            pass
        stop.wait(rng.uniform(0.05, 0.3))


def figures(pid):
    """Resident memory in kB and open descriptors, or None once the process has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            rss = next((int(line.split()[1]) for line in status if line.startswith("VmRSS:")),
                       None)
        if rss is None:  # an ended process, not yet waited for, has no memory
            return None
        return rss, len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def summary(rates):
    if not rates:
        return "no complete interval"
    return (f"min/median/max {min(rates):.1f}/{sorted(rates)[len(rates) // 2]:.1f}/"
            f"{max(rates):.1f} frames/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build"))
    parser.add_argument("--warm-up", type=int, default=30)
    parser.add_argument("--interval", type=float, default=30, help="seconds between reports")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    run_dir = tempfile.mkdtemp(prefix="lpdcam-soak-")
    os.symlink(os.path.join(build, "run", "lpd_cam"), os.path.join(run_dir, "lpd_cam"))
    port = free_port()
    env = dict(os.environ, YOLOX_WS_PORT=str(port), OMP_WAIT_POLICY="PASSIVE")
    # A file, not a pipe: a pipe that nobody reads until the end fills up and stops the
    # application at its next error line.
    errors_file = open(os.path.join(run_dir, "stderr.txt"), "w+b")
    app = subprocess.Popen([os.path.join(build, "app_yolov6_cam")], cwd=run_dir, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=errors_file)

    stop = threading.Event()
    watched = Reader(port, "mjpeg")
    readers = [watched] + [Reader(port, p) for p in ["mjpeg"] * 9 + ["json"] * 10]
    threads = [threading.Thread(target=r.run, daemon=True) for r in readers]
    threads += [threading.Thread(target=never_reads, args=(port, stop), daemon=True)
                for _ in range(10)]
    threads += [threading.Thread(target=connect_and_drop, args=(port, stop), daemon=True)
                for _ in range(10)]
    threads += [threading.Thread(target=garbage, args=(port, stop), daemon=True)
                for _ in range(10)]
    for t in threads:
        t.start()

    time.sleep(args.warm_up)
    start = figures(app.pid)
    if start is not None:
        print(f"after {args.warm_up} s warm-up: RSS {start[0]} kB, {start[1]} descriptors",
              flush=True)
    rates = []
    began = time.time()
    end = start
    while start is not None and time.time() - began < args.seconds:
        before, t0 = watched.messages, time.time()
        time.sleep(args.interval)
        now = figures(app.pid)
        if now is None:
            break
        end = now
        rate = (watched.messages - before) / (time.time() - t0)
        rates.append(rate)
        print(f"{time.time() - began:6.0f} s: well-behaved client {rate:5.1f} frames/s, "
              f"RSS {now[0]} kB, {now[1]} descriptors", flush=True)

    stop.set()
    for r in readers:
        r.stop = True
    ended_early = app.poll() is not None
    if ended_early:
        status = app.returncode
    else:
        app.send_signal(signal.SIGTERM)
        try:
            status = app.wait(timeout=90)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
            status = "killed after 90 s"
    errors_file.seek(0)
    errors = errors_file.read().decode(errors="replace").strip()
    errors_file.close()
    if ended_early:
        print(f"end: the application ended by itself, before SIGTERM, with exit status "
              f"{status}; well-behaved client {summary(rates)}")
    else:
        memory = "memory not measured" if start is None else (
            f"RSS {end[0]} kB ({end[0] - start[0]:+d}), {end[1]} descriptors "
            f"({end[1] - start[1]:+d})")
        print(f"end: {memory}; well-behaved client {summary(rates)}; exit status {status}")
    if errors:
        print("standard error:\n" + errors)
    return 0 if status == 0 and not ended_early else 1


if __name__ == "__main__":
    sys.exit(main())
