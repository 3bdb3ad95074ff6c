#!/usr/bin/env python3
"""sonigrab against a host that accepts the connection and never reads.

For each mode: the resident memory 10 s into the stall and at its end, with
the peak, over a long stall ended by stop lines; then, for each way of ending
a recording (stop lines, end of input, --duration), how long the run takes to
end after its stop condition. Prints the figures; decides nothing.

    scripts/stalled-host.py [--server pulseaudio] [--stall 60] [--end-after 8]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import sonigrab_harness as harness  # noqa: E402

ENDINGS = ("stop line", "end of input", "duration")


class NeverReadingHost:
    """Listens, accepts one connection and never reads from it."""

    def __init__(self, path):
        self.path = str(path)
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(1)
        self._connection = None
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        try:
            self._connection, _ = self._server.accept()
        except OSError:
            pass

    def close(self):
        if self._connection:
            self._connection.close()
        self._server.close()
        os.unlink(self.path)


class Run:
    """One sonigrab run: waits for its start events, stops it, times its end."""

    def __init__(self, binary, server, directory, mode, extra=()):
        self.mode = mode
        self.host = NeverReadingHost(Path(directory) / f"{mode}.sock")
        self.process = subprocess.Popen([str(binary), "--source", mode, "--socket", self.host.path, *extra],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=server.client_env())
        self.started_at = None
        self._expected = 2 if mode == "both" else 1
        self._events = 0
        self._started = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith(b'{"event":"') and b"started" in line:
                self._events += 1
                if self._events == self._expected:
                    self.started_at = time.monotonic()
                    self._started.set()

    def wait_started(self, timeout=15):
        return self._started.wait(timeout)

    def stop_lines(self):
        for _ in range(self._expected):
            self.process.stdin.write(b"stop\n")
            self.process.stdin.flush()
            time.sleep(0.05)
        return time.monotonic()

    def end_input(self):
        self.process.stdin.close()
        return time.monotonic()

    def ended_after(self, stopped_at, timeout=120):
        """Seconds from the stop condition to the exit, and the exit status (None: killed)."""
        status = harness.wait_or_kill(self.process, timeout)
        ended = time.monotonic() - stopped_at
        self.host.close()
        return ended, status


def memory_over_stall(binary, server, directory, mode, stall):
    run = Run(binary, server, directory, mode)
    if not run.wait_started():
        raise RuntimeError(f"{mode}: no start event")
    time.sleep(10)
    at_ten = harness.process_reading(run.process.pid)
    time.sleep(max(0, stall - 10))
    at_end = harness.process_reading(run.process.pid)
    ended, status = run.ended_after(run.stop_lines())
    return at_ten, at_end, ended, status


def ending_time(binary, server, directory, mode, ending, end_after):
    extra = ("--duration", str(end_after)) if ending == "duration" else ()
    run = Run(binary, server, directory, mode, extra)
    if not run.wait_started():
        raise RuntimeError(f"{mode}: no start event")
    if ending == "duration":
        run.process.stdin.close()
        stopped_at = run.started_at + end_after
    else:
        time.sleep(end_after)
        stopped_at = run.stop_lines() if ending == "stop line" else run.end_input()
    return run.ended_after(stopped_at)


def mb(reading):
    return f"{reading['rss_kib'] / 1024:.1f}" if reading else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default="pulseaudio", choices=harness.SERVERS)
    parser.add_argument("--modes", default=",".join(harness.MODES))
    parser.add_argument("--stall", type=float, default=60, help="seconds of the memory runs")
    parser.add_argument("--end-after", type=float, default=8, help="seconds before each ending")
    parser.add_argument("--build-dir", default=str(harness.ROOT / "build"))
    args = parser.parse_args()
    modes = harness.parse_list(args.modes, harness.MODES)
    binary = harness.build_sonigrab(args.build_dir)
    harness.install_signal_exit()

    with tempfile.TemporaryDirectory(prefix="stalled-host-") as directory:
        server = harness.SoundServer(args.server, Path(directory) / "server")
        server.start()
        try:
            print(f"{args.server}: host never reads; RSS in MB")
            print(f"{'mode':<11} {'at 10 s':>8} {f'at {args.stall:.0f} s':>8} {'peak':>6} {'stop to exit':>13}")
            for mode in modes:
                at_ten, at_end, ended, status = memory_over_stall(binary, server, directory, mode, args.stall)
                peak = f"{at_end['hwm_kib'] / 1024:.1f}" if at_end else "-"
                print(f"{mode:<11} {mb(at_ten):>8} {mb(at_end):>8} {peak:>6} {ended:>11.2f} s"
                      f"{'' if status == 0 else f'  (status {status})'}", flush=True)
            print(f"\nstop condition {args.end_after:.0f} s after the start; seconds until the process ended")
            print(f"{'mode':<11}" + "".join(f"{ending:>14}" for ending in ENDINGS))
            for mode in modes:
                cells = []
                for ending in ENDINGS:
                    ended, status = ending_time(binary, server, directory, mode, ending, args.end_after)
                    cells.append(f"{ended:.2f}" + ("" if status == 0 else f" ({status})"))
                print(f"{mode:<11}" + "".join(f"{cell:>14}" for cell in cells), flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
