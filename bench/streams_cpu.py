#!/usr/bin/env python3
"""CPU seconds per 1000 short streams, both ends together, beside the reference.

Runs `halvora-quic bench --only streams --json` (both ends in one process; the
bench reports the process's CPU over the streams) and, when a quinn-peer
binary is given, its two-process `streams` figure against a `quinn-peer
server` started here: the client reports its own CPU, the server's is read
from /proc/PID/task/*/schedstat around each run. Rounds alternate; medians
are printed.

  python3 bench/streams_cpu.py --cli build/tools/halvora-quic
           [--quinn PATH/quinn-peer] [--rounds 5] [--cores N]

--cores N pins every process to the first N processors, as a small machine.
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_cpu_seconds(pid):
    # The first field of each thread's schedstat is its time on a processor
    # in nanoseconds: finer than the clock ticks of /proc/PID/stat.
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def ours(cli, pin):
    out = subprocess.run(pin + [cli, "bench", "--only", "streams", "--json"], capture_output=True, text=True,
                         check=True).stdout
    figures = json.loads(out)
    return figures["streams_per_s"], figures["streams_cpu_s_per_1000"]


def quinn_round(quinn, port, server_pid, pin):
    before = process_cpu_seconds(server_pid)
    out = subprocess.run(pin + [quinn, "streams", "--connect", f"127.0.0.1:{port}", "--runs", "1"],
                         capture_output=True, text=True, check=True).stdout
    server_cpu = process_cpu_seconds(server_pid) - before
    line = next(l for l in out.splitlines() if l.startswith("streams run"))
    rate = float(re.search(r"streams/s=([\d.]+)", line).group(1))
    streams = int(re.search(r"streams=(\d+)", line).group(1))
    client_cpu = float(re.search(r"cpu_s=([\d.]+)", line).group(1))
    return rate, (client_cpu + server_cpu) * 1000 / streams


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--quinn")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cores", type=int)
    o = ap.parse_args()
    if o.rounds < 1:
        sys.exit("streams_cpu: --rounds must be at least 1")
    pin = ["taskset", "-c", f"0-{o.cores - 1}"] if o.cores else []

    server = None
    port = None
    if o.quinn:
        port = free_port()
        server = subprocess.Popen(pin + [o.quinn, "server", "--listen", f"127.0.0.1:{port}", "--max-secs", "3600"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    try:
        rows = {"halvora-quic": [], "quinn-peer": []}
        for _ in range(o.rounds):
            rows["halvora-quic"].append(ours(o.cli, pin))
            if server:
                rows["quinn-peer"].append(quinn_round(o.quinn, port, server.pid, pin))
    finally:
        if server:
            server.terminate()
            server.wait()

    where = f"{o.cores} processors" if o.cores else "all processors"
    print(f"short streams, medians of {o.rounds} alternating rounds on {where}")
    for name, runs in rows.items():
        if not runs:
            continue
        rate = statistics.median(r for r, _ in runs)
        cpu = statistics.median(c for _, c in runs)
        print(f"{name:13} {rate:9.0f} streams/s  {cpu:.3f} CPU s per 1000 (both ends)")


if __name__ == "__main__":
    main()
