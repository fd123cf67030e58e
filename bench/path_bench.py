#!/usr/bin/env python3
"""Bulk transfer over a long path: `halvora-quic connect` -> `listen` through
hq_path_relay (delay each way, random loss, bounded queue), and, when a
quinn-peer binary is given, its two-process bulk through the same relay, in
alternating runs. Prints MB/s (first to last byte at the listener), the
steady rate over the second half of the bytes, time to first byte (from the
start of `connect` to the first byte on the listener's stdout), the most
datagrams the sender put on the path within one millisecond, the share of
milliseconds in which it sent anything (a sender that bursts once a round
trip is busy in few of them), and with --verbose the relay's counters.

usage: bench/path_bench.py --cli build/tools/halvora-quic --relay build/bench/hq_path_relay
           [--quinn PATH/quinn-peer] [--runs 3] [--scale 1.0] [--rows 20:0,100:0,...]
A row is RTT_MS:LOSS_PCT; the relay holds each datagram RTT/2 each way.
Everything runs on 127.0.0.1 and every process is bounded in time.
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# Default rows, with the bytes each run carries (before --scale): enough for
# the rate to settle after slow start, short enough to repeat.
ROWS = [
    (0, 0.0, 400_000_000),
    (20, 0.0, 150_000_000),
    (100, 0.0, 50_000_000),
    (20, 0.5, 15_000_000),
    (20, 2.0, 6_000_000),
    (100, 1.0, 2_000_000),
]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    def __init__(self, path, target_port, rtt_ms, loss, seed):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [path, "--listen", f"127.0.0.1:{self.port}", "--target", f"127.0.0.1:{target_port}",
             "--delay-ms", str(rtt_ms / 2), "--loss", str(loss), "--seed", str(seed), "--max-secs", "600"],
            stdout=subprocess.PIPE, text=True)
        time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=10)
        return out.strip()


def count_output(proc, total, deadline):
    """Reads the listener's stdout; returns (t_first, t_half, t_last, bytes)."""
    fd = proc.stdout.fileno()
    got, first, half, last = 0, None, None, None
    while got < total and time.monotonic() < deadline:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        now = time.monotonic()
        if first is None:
            first = now
        got += len(chunk)
        if half is None and got >= total // 2:
            half = now
        last = now
    return first, half, last, got


def run_ours(cli, relay_path, rtt_ms, loss, nbytes, seeds, seed):
    a_seed, b_seed, a_id, b_id = seeds
    listen_port = free_port()
    listener = subprocess.Popen(
        [cli, "listen", "--bind", f"127.0.0.1:{listen_port}", "--seed", a_seed, "--allow", b_id],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    relay = Relay(relay_path, listen_port, rtt_ms, loss, seed)
    time.sleep(0.1)
    feeder = subprocess.Popen(["head", "-c", str(nbytes), "/dev/zero"], stdout=subprocess.PIPE)
    start = time.monotonic()
    connector = subprocess.Popen(
        [cli, "connect", f"127.0.0.1:{relay.port}", "--seed", b_seed, "--expect", a_id],
        stdin=feeder.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    feeder.stdout.close()
    first, half, last, got = count_output(listener, nbytes, start + 300)
    ok = got == nbytes
    for p in (connector, listener):
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            ok = False
    feeder.wait()
    counters = relay.stop()
    if not ok or first is None or last <= first:
        err = connector.stderr.read().decode(errors="replace") + listener.stderr.read().decode(errors="replace")
        return {"ok": False, "error": f"got {got} of {nbytes} bytes; {err.strip()}", "relay": counters}
    burst = re.search(r"relay to_target .*? peak_per_ms=(\d+) busy_ms=(\d+) span_ms=(\d+)", counters)
    return {
        "ok": True,
        "burst": int(burst.group(1)) if burst else 0,
        "busy_pct": 100.0 * int(burst.group(2)) / max(1, int(burst.group(3))) if burst else 0.0,
        "mb_s": got / (last - first) / 1e6,
        "steady_mb_s": (got - got // 2) / (last - half) / 1e6 if last > half else 0.0,
        "ttfb_ms": (first - start) * 1000,
        "relay": counters,
    }


def run_quinn(quinn, relay_path, rtt_ms, loss, nbytes, server_port, seed):
    relay = Relay(relay_path, server_port, rtt_ms, loss, seed)
    try:
        out = subprocess.run(
            [quinn, "bulk", "--connect", f"127.0.0.1:{relay.port}", "--bytes", str(nbytes), "--runs", "1",
             "--bulk-secs", "300", "--quiet"], capture_output=True, text=True, timeout=330).stdout
    except subprocess.TimeoutExpired:
        out = ""
    counters = relay.stop()
    m = re.search(r"SUMMARY bulk .*? median MB/s=([\d.]+)", out)
    if not m:
        return {"ok": False, "error": out.strip()[-300:], "relay": counters}
    return {"ok": True, "mb_s": float(m.group(1)), "relay": counters}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--relay", required=True)
    ap.add_argument("--quinn")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every row's bytes")
    ap.add_argument("--rows", help="RTT_MS:LOSS_PCT[:BYTES],... (default: the built-in rows)")
    ap.add_argument("--verbose", action="store_true", help="print each run and the relay's counters")
    o = ap.parse_args()
    rows = ROWS
    if o.rows:
        rows = []
        for item in o.rows.split(","):
            parts = item.split(":")
            default = next((b for r, l, b in ROWS if r == float(parts[0]) and l == float(parts[1])), 20_000_000)
            rows.append((float(parts[0]), float(parts[1]), int(parts[2]) if len(parts) > 2 else default))

    work = tempfile.mkdtemp(prefix="hq-path-")
    seeds = []
    for name in ("a", "b"):
        path = os.path.join(work, name + ".seed")
        subprocess.run([o.cli, "keygen", "--out", path], check=True, capture_output=True)
        seeds.append(path)
    ids = [subprocess.run([o.cli, "id", s], check=True, capture_output=True, text=True).stdout.strip()
           for s in seeds]
    seed_info = (seeds[0], seeds[1], ids[0], ids[1])

    server = None
    quinn_port = None
    if o.quinn:
        quinn_port = free_port()
        server = subprocess.Popen([o.quinn, "server", "--listen", f"127.0.0.1:{quinn_port}", "--max-secs", "3600",
                                   "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    try:
        print(f"{'rtt ms':>6} {'loss %':>6} {'bytes':>11} {'ours MB/s':>10} {'steady':>8} {'ttfb ms':>8} "
              f"{'burst/ms':>8} {'busy %':>6} {'quinn MB/s':>10} {'ratio':>6} {'window/RTT':>10}")
        for rtt, loss, nbytes in rows:
            nbytes = max(1_000_000, int(nbytes * o.scale))
            ours, quinn = [], []
            for i in range(o.runs):
                r = run_ours(o.cli, o.relay, rtt, loss, nbytes, seed_info, seed=1000 + i)
                if o.verbose:
                    print(f"  ours run {i + 1}: {r}", flush=True)
                if not r["ok"]:
                    print(f"  ours run {i + 1} failed: {r['error']}", flush=True)
                else:
                    ours.append(r)
                if o.quinn and rtt > 0:
                    q = run_quinn(o.quinn, o.relay, rtt, loss, nbytes, quinn_port, seed=1000 + i)
                    if o.verbose:
                        print(f"  quinn run {i + 1}: {q}", flush=True)
                    if q["ok"]:
                        quinn.append(q)
                    else:
                        print(f"  quinn run {i + 1} failed: {q['error']}", flush=True)
            med = lambda rs, k: statistics.median([r[k] for r in rs]) if rs else float("nan")
            ours_mb, quinn_mb = med(ours, "mb_s"), med(quinn, "mb_s")
            ratio = ours_mb / quinn_mb if quinn else float("nan")
            ideal = 1.25 / (rtt / 1000) if rtt > 0 else float("nan")
            print(f"{rtt:6.0f} {loss:6.1f} {nbytes:11d} {ours_mb:10.2f} {med(ours, 'steady_mb_s'):8.2f} "
                  f"{med(ours, 'ttfb_ms'):8.1f} {med(ours, 'burst'):8.0f} {med(ours, 'busy_pct'):6.1f} {quinn_mb:10.2f} {ratio:6.2f} {ideal:10.2f}",
                  flush=True)
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
