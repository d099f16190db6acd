#!/usr/bin/env python3
"""Bounded hostile-load check of the Web HUD, on loopback only.

The server runs under a 1024-descriptor limit (soft and hard). In one run:
  1. a 1 MiB webhook body is trickled in 100-byte segments: server CPU time for it;
  2. for LOAD_SECONDS, at the same time:
     - 3,000 idle connections are held open (reopened when the server drops them),
     - 50 clients each POST a 1 MiB webhook body and never read the answer,
     - a client keeps sending status requests (4 at a time),
     - after a recording is started, 30 concurrent renders to one path and 3 to others;
  3. all clients go away; the server's memory is read again.
Reports requests served / failed, status latency p50 / p99, render outcomes, and the server's
peak RSS and descriptor count (polled from /proc) and its RSS after the load.

usage: bench/hud_load.py [path/to/velmora]   (default: build/velmora)
HUD_LOAD_IDLE, HUD_LOAD_NON_READERS and HUD_LOAD_SECONDS shrink the run for a quick look.
"""
import asyncio
import os
import multiprocessing
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

DESCRIPTORS = 1024
IDLE = int(os.environ.get("HUD_LOAD_IDLE", 3000))
NON_READERS = int(os.environ.get("HUD_LOAD_NON_READERS", 50))
BODY = 1024 * 1024
SAME_PATH_RENDERS = 30
OTHER_RENDERS = 3
LOAD_SECONDS = int(os.environ.get("HUD_LOAD_SECONDS", 25))
RENDER_TIMEOUT = 120
HARD_STOP = 240  # the whole run, whatever happens


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def webhook(host, size):
    body = b'["' + b"x" * (size - 4) + b'"]'
    return (b"POST /api/webhook/render HTTP/1.1\r\n" + host + b"Content-Length: " + str(len(body)).encode() +
            b"\r\n\r\n" + body)


def trickle(port, host):
    """Sends a 1 MiB webhook body in 100-byte segments; True when answered 200."""
    request = webhook(host, BODY)
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(0, len(request), 100):
        s.sendall(request[i:i + 100])
        time.sleep(0.0003)
    answer = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    s.close()
    return answer.startswith(b"HTTP/1.1 200 OK")


def hold_idle(port, end, counts):
    """In its own process: keeps IDLE connections open that send nothing until `end`; one the
    server drops is opened again a second later, as a persistent attacker would."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    now = time.monotonic()
    reopen = [now + i * 0.001 for i in range(IDLE)]  # times at which to open a connection
    while time.monotonic() < end:
        now = time.monotonic()
        due = [t for t in reopen if t <= now]
        reopen = [t for t in reopen if t > now]
        for _ in due:
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                reopen.append(now + 1)
                continue
            sel.register(s, selectors.EVENT_READ)
            counts[0] += 1
        for key, _ in sel.select(timeout=0.01):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                counts[1] += 1
                reopen.append(time.monotonic() + 1)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


async def request(port, raw, timeout):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    try:
        writer.write(raw)
        await writer.drain()
        return await asyncio.wait_for(reader.read(), timeout)
    finally:
        writer.close()


async def main(binary):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this side holds thousands of sockets
    work = tempfile.mkdtemp(prefix="velmora-load-")
    binary = os.path.abspath(binary)
    server = subprocess.Popen([binary, "ui", "--port", "0"], cwd=work, stdout=subprocess.PIPE,
                              preexec_fn=limit_descriptors)
    peak = {"rss": 0, "fds": 0}
    stop_monitor = threading.Event()

    def monitor():
        while not stop_monitor.is_set():
            try:
                peak["rss"] = max(peak["rss"], rss_kb(server.pid))
                peak["fds"] = max(peak["fds"], len(os.listdir(f"/proc/{server.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.05)

    try:
        line = server.stdout.readline().decode()
        port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
        host = f"Host: 127.0.0.1:{port}\r\n".encode()
        threading.Thread(target=monitor, daemon=True).start()
        start_fds = len(os.listdir(f"/proc/{server.pid}/fd"))
        print(f"server: {binary}, descriptor limit {DESCRIPTORS}, start RSS {rss_kb(server.pid) / 1024:.1f} MB")

        cpu0 = cpu_seconds(server.pid)
        t0 = time.perf_counter()
        ok = await asyncio.to_thread(trickle, port, host)
        print(f"trickled 1 MiB body in 100-byte segments: {'200 OK' if ok else 'FAILED'} after "
              f"{time.perf_counter() - t0:.1f} s, server CPU {cpu_seconds(server.pid) - cpu0:.2f} s")

        end = time.monotonic() + LOAD_SECONDS
        held = []
        idle_counts = multiprocessing.Array("l", 2)

        async def non_reader():
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            except (OSError, asyncio.TimeoutError):
                return
            held.append(writer)
            writer.write(webhook(host, BODY))
            try:
                await asyncio.wait_for(writer.drain(), max(0.1, end - time.monotonic()))
            except (OSError, asyncio.TimeoutError):
                pass
            await asyncio.sleep(max(0, end - time.monotonic()))  # never reads

        status = {"served": 0, "failed": 0, "latencies": []}

        async def status_client():
            while time.monotonic() < end:
                t = time.perf_counter()
                try:
                    answer = await request(port, b"GET /api/status HTTP/1.1\r\n" + host + b"\r\n", 5)
                    ok = answer.startswith(b"HTTP/1.1 200 OK")
                except (OSError, asyncio.TimeoutError):
                    ok = False
                status["latencies"].append(time.perf_counter() - t)
                status["served" if ok else "failed"] += 1
                if not ok:
                    await asyncio.sleep(0.05)

        renders = {}

        async def render(path):
            body = ('{"output_path":"%s"}' % path).encode()
            raw = (b"POST /api/record/stop HTTP/1.1\r\n" + host + b"Content-Length: " + str(len(body)).encode() +
                   b"\r\n\r\n" + body)
            try:
                answer = await request(port, raw, RENDER_TIMEOUT)
                key = answer.split(b"\r\n", 1)[0].decode() or "closed without answer"
            except (OSError, asyncio.TimeoutError) as e:
                key = "failed: " + type(e).__name__
            renders[key] = renders.get(key, 0) + 1

        async def renders_after_start():
            await asyncio.sleep(2)
            try:
                await request(port, b"POST /api/record/start HTTP/1.1\r\n" + host + b"\r\n", 10)
            except (OSError, asyncio.TimeoutError):
                pass
            t = time.perf_counter()
            await asyncio.gather(*([render("same.gif") for _ in range(SAME_PATH_RENDERS)] +
                                   [render(f"other{i}.gif") for i in range(OTHER_RENDERS)]))
            return time.perf_counter() - t

        t0 = time.perf_counter()
        holder = multiprocessing.Process(target=hold_idle, args=(port, end, idle_counts))
        holder.start()
        tasks = [asyncio.ensure_future(non_reader()) for _ in range(NON_READERS)]
        tasks += [asyncio.ensure_future(status_client()) for _ in range(4)]
        render_seconds = await renders_after_start()
        await asyncio.gather(*tasks)
        holder.join(15)
        idle_stats = {"opened": idle_counts[0], "dropped": idle_counts[1]}
        elapsed = time.perf_counter() - t0
        for w in held:
            w.close()
        # The server closes what is left (idle readers at their deadline) by itself.
        drained = time.perf_counter()
        while len(os.listdir(f"/proc/{server.pid}/fd")) > start_fds and time.perf_counter() - drained < 15:
            await asyncio.sleep(0.2)
        drained = time.perf_counter() - drained
        await asyncio.sleep(1)
        stop_monitor.set()
        after = rss_kb(server.pid)

        lat = sorted(status["latencies"]) or [0.0]
        print(f"load: {elapsed:.1f} s with {IDLE} idle connections ({idle_stats['opened']} opened, "
              f"{idle_stats['dropped']} dropped by the server) and {NON_READERS} non-reading 1 MiB webhook clients")
        print(f"status requests: {status['served']} served, {status['failed']} failed; "
              f"p50 {lat[len(lat) // 2] * 1000:.1f} ms, p99 {lat[int(len(lat) * 0.99)] * 1000:.1f} ms")
        print(f"renders ({SAME_PATH_RENDERS} to one path, {OTHER_RENDERS} to others) in {render_seconds:.1f} s: "
              + ", ".join(f"{v} x {k}" for k, v in sorted(renders.items())))
        print(f"server peak RSS {peak['rss'] / 1024:.0f} MB, peak descriptors {peak['fds']}, "
              f"RSS after the load (connections drained in {drained:.1f} s) {after / 1024:.0f} MB")
        return 0 if status["served"] > 0 else 1
    finally:
        stop_monitor.set()
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


def run(binary):
    # Self-stopping whatever the server does.
    timer = threading.Timer(HARD_STOP, lambda: os._exit(2))
    timer.daemon = True
    timer.start()
    return asyncio.run(main(binary))


if __name__ == "__main__":
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.exit(run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "velmora")))
