#!/usr/bin/env python3
"""Bounded load check of the Web HUD: 2,000 status requests over 64 concurrent connections
while a 60-frame render runs. Reports requests per second and failures.

usage: bench/hud_load.py [path/to/velmora]   (default: build/velmora)
"""
import asyncio
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOTAL = 2000
CONCURRENCY = 64


async def request(port, raw):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
    writer.write(raw)
    await writer.drain()
    data = await asyncio.wait_for(reader.read(), 60)
    writer.close()
    return data


async def main(binary):
    work = tempfile.mkdtemp(prefix="velmora-load-")
    server = subprocess.Popen([binary, "ui", "--port", "0"], cwd=work, stdout=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode()
        port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
        await request(port, b"POST /api/record/start HTTP/1.1\r\n\r\n")
        await asyncio.sleep(4.1)  # a recording long enough for 60 frames
        render_started = time.perf_counter()
        render = asyncio.ensure_future(request(
            port, b'POST /api/record/stop HTTP/1.1\r\nContent-Length: 27\r\n\r\n{"output_path":"load.gif"}\n'))
        await asyncio.sleep(0.05)

        failures = 0
        done = 0
        latencies = []
        queue = iter(range(TOTAL))

        async def worker():
            nonlocal failures, done
            for _ in queue:
                t0 = time.perf_counter()
                try:
                    answer = await request(port, b"GET /api/status HTTP/1.1\r\n\r\n")
                    if not answer.startswith(b"HTTP/1.1 200 OK"):
                        failures += 1
                except Exception:
                    failures += 1
                latencies.append(time.perf_counter() - t0)
                done += 1

        t0 = time.perf_counter()
        await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))
        elapsed = time.perf_counter() - t0
        render_answer = await render
        render_seconds = time.perf_counter() - render_started
        latencies.sort()
        print(f"status requests: {done}, failed: {failures}, concurrency: {CONCURRENCY}")
        print(f"elapsed: {elapsed:.3f} s, {done / elapsed:.0f} requests/s, "
              f"p50 {latencies[len(latencies) // 2] * 1000:.1f} ms, p99 {latencies[int(len(latencies) * 0.99)] * 1000:.1f} ms")
        status_line = render_answer.split(b"\r\n", 1)[0].decode()
        body = render_answer.split(b"\r\n\r\n", 1)[-1].decode()
        print(f"render during the load: {status_line} after {render_seconds:.2f} s; body {body}")
        return 0 if failures == 0 and render_answer.startswith(b"HTTP/1.1 200 OK") else 1
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.exit(asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "velmora"))))
