#!/usr/bin/env python3
"""A long sonigrab run under steady disturbance, on each private sound server.

  scripts/soak.py [--seconds 1800] [--servers pulseaudio,pipewire] [--source both]
                  [--switch-every 10] [--remove-every 60] [--restart-every 300]

(SOAK_SECONDS sets the default length.) While `sonigrab --source SOURCE`
records into a socket that this script listens on, tones play without end into
the sinks (micfeed 440 Hz, micfeed2 550 Hz, speakers 660 Hz) and the script
  - switches the default source between builtin_mic and builtin_mic2 every
    --switch-every seconds (at 5, 15, 25 ... s),
  - removes a sink every --remove-every seconds (half-way into each period;
    speakers and micfeed in turn, micfeed taking builtin_mic with it) and
    restores the devices --restore-after seconds later,
  - kills and restarts the server every --restart-every seconds.
It reports the process's RSS, open descriptors and threads at the start and the
end (and their range in between), the event lines by type, and the stream's
continuity: audio time not delivered against wall time and how much of it falls
into the disturbances, pauses in arrival, and runs of exact silence (the tones
never stop, so silence means a source delivered nothing real) with the
disturbance, if any, that explains each. Logs go to the work directory.
"""

import argparse
import array
import bisect
import collections
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import sonigrab_harness as h  # noqa: E402

TONES = (("micfeed", 440), ("micfeed2", 550), ("speakers", 660))
SOURCES = ("builtin_mic", "builtin_mic2")
SOURCE_TONES = {"builtin_mic": 440, "builtin_mic2": 550}
SYSTEM_TONE = 660


class SilenceFinder:
    """Finds runs of exact zero samples of at least min_samples in a stream fed piece by piece."""

    def __init__(self, min_samples):
        self.min_samples = min_samples
        self.runs = []  # (index of the first zero, length)
        self._position = 0
        self._run_start = None

    def feed(self, _now, piece):
        data = piece.tobytes()
        stripped = data.strip(b"\0")
        if not stripped:
            if self._run_start is None:
                self._run_start = self._position
        else:
            leading = (len(data) - len(data.lstrip(b"\0"))) // 2
            trailing = (len(data) - len(data.rstrip(b"\0"))) // 2
            if leading and self._run_start is None:
                self._run_start = self._position
            self._close_run(self._position + leading)
            if b"\0" * (2 * self.min_samples) in stripped:
                self._scan(piece, leading, len(piece) - trailing)
            if trailing:
                self._run_start = self._position + len(piece) - trailing
        self._position += len(piece)

    def _scan(self, piece, begin, end):
        start = None
        for offset in range(begin, end):
            if piece[offset] == 0:
                if start is None:
                    start = offset
            elif start is not None:
                self._record(self._position + start, offset - start)
                start = None

    def _close_run(self, end):
        if self._run_start is not None:
            self._record(self._run_start, end - self._run_start)
            self._run_start = None

    def _record(self, start, length):
        if length >= self.min_samples:
            self.runs.append((start, length))

    def finish(self):
        self._close_run(self._position)


class ToneMeter:
    """Which of the feeds' tones each half second of the stream carries: the
    Goertzel power at each tone's frequency as a share of the block's power."""

    def __init__(self, tones, block=h.OUTPUT_RATE // 2, least_share=0.1):
        self.block = block
        self.least_share = least_share
        self.coefficients = {hz: 2 * math.cos(2 * math.pi * hz / h.OUTPUT_RATE) for hz in tones}
        self.blocks = []  # (index of the block's last sample, frozenset of the tones heard)
        self._pending = array.array("h")
        self._position = 0

    def feed(self, _now, piece):
        self._pending.extend(piece)
        while len(self._pending) >= self.block:
            chunk = self._pending[:self.block]
            del self._pending[:self.block]
            self._position += self.block
            self.blocks.append((self._position - 1, self.heard(chunk)))

    def heard(self, chunk):
        energy = sum(x * x for x in chunk)
        if energy == 0:
            return frozenset()
        found = set()
        for hz, coefficient in self.coefficients.items():
            s1 = s2 = 0.0
            for x in chunk:
                s1, s2 = x + coefficient * s1 - s2, s1
            power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
            # A sine that carries all of the block's power gives a share of 1.
            if power / (energy * len(chunk) / 2) >= self.least_share:
                found.add(hz)
        return frozenset(found)


class Disturbances:
    """Runs the disturbance schedule and keeps what was done and when."""

    def __init__(self, server, args):
        self.server = server
        self.args = args
        self.actions = []  # {"kind", "detail", "begin", "end", "ok"}
        self._removals = 0

    def schedule(self, length):
        """(offset, kind) pairs in time order over the run."""
        plan = []
        every = self.args.switch_every
        if every > 0:
            plan += [(every * k + every / 2, "switch") for k in range(int(length / every) + 1)]
        every = self.args.remove_every
        if every > 0:
            for k in range(int(length / every) + 1):
                plan.append((every * k + every / 2, "remove"))
                plan.append((every * k + every / 2 + self.args.restore_after, "restore"))
        every = self.args.restart_every
        if every > 0:
            plan += [(every * k, "restart") for k in range(1, int(length / every) + 1)]
        return sorted(entry for entry in plan if entry[0] < length)

    def perform(self, kind):
        begin = time.monotonic()
        detail = ""
        if kind == "switch":
            detail = SOURCES[1] if self.server.default_source() == SOURCES[0] else SOURCES[0]
            ok = self.server.run("set-default-source", detail)
        elif kind == "remove":
            sinks = self.args.remove_sinks
            detail = sinks[self._removals % len(sinks)]
            self._removals += 1
            ok = self.server.run("unload", detail)
        elif kind == "restore":
            ok = self.server.run("ensure")
            detail = self._pin_players()
        else:
            ok = self.server.run("restart") and self._wait_for_players()
            detail = self._pin_players()
        self.actions.append({"kind": kind, "detail": detail, "begin": begin, "end": time.monotonic(), "ok": ok})

    def _pin_players(self):
        moved = self.server.pin_players()
        return f"({moved} players moved back)" if moved else ""

    def _wait_for_players(self, timeout=10):
        """Whether every tone player is back on the restarted server within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.server.players(("soak-tone-",))) == len(TONES):
                return True
            time.sleep(0.1)
        return False


class Soak:
    def __init__(self, binary, flavour, work, args):
        self.binary = binary
        self.flavour = flavour
        self.work = work
        self.args = args
        self.server = h.SoundServer(flavour, work / "server")
        self.readings = []  # (time, reading)

    def run(self):
        args = self.args
        self.server.start()
        players = [h.TonePlayer(self.server, sink, hz) for sink, hz in TONES]
        time.sleep(1.0)
        silence = SilenceFinder(int(h.OUTPUT_RATE * args.silence_ms / 1000))
        tones = ToneMeter([hz for _, hz in TONES])
        listener = h.StreamListener(self.work / "soak.sock", keep_samples=False,
                                    raw_copy=self.work / "stream.raw",
                                    on_samples=lambda now, piece: (silence.feed(now, piece), tones.feed(now, piece)))
        capture = h.Sonigrab(self.binary, self.server, listener.path, args.source, self.work)
        disturbances = Disturbances(self.server, args)
        result = {"server": " ".join(self.server.version()) or self.flavour}
        try:
            if not capture.wait_first_event(10):
                capture.stop(timeout=2)
                lines = capture.error_text().splitlines()
                result["error"] = lines[-1] if lines else "no event line within 10 s"
                return result
            time.sleep(2)
            begin = time.monotonic()
            self._read(capture.pid)
            for offset, kind in disturbances.schedule(args.seconds):
                self._wait_until(begin + offset, capture.pid)
                disturbances.perform(kind)
            self._wait_until(begin + args.seconds, capture.pid)
            end = time.monotonic()
            self._read(capture.pid)
            result["alive_at_end"] = capture.running()
        finally:
            result["exit"] = capture.stop()
            listener.close()
            h.terminate_all(players)
            self.server.stop()
        silence.finish()
        result.update(self._analyse(capture, listener, silence, disturbances, players, begin, end))
        result["tones"] = self._check_tones(tones, listener, disturbances, players, begin, end)
        return result

    def _check_tones(self, tones, listener, disturbances, players, begin, end):
        """Outside the disturbances, does the stream carry the default source's feed
        (microphone) and the speakers (system audio), and nothing else?"""
        settle = self.args.settle
        quiet = [(a["begin"] - 0.5, a["end"] + settle) for a in disturbances.actions]
        quiet += [(start - 0.5, stop + settle) for player in players for start, stop in player.outages]
        # The default source over time: what a switch chose; the set-up's after a restore or restart.
        changes = [(a["end"], a["detail"] if a["kind"] == "switch" else SOURCES[0])
                   for a in disturbances.actions if a["kind"] in ("switch", "restore", "restart") and a["ok"]]
        checked = 0
        faults = collections.Counter()
        mismatches = []
        for last, heard in tones.blocks:
            arrived = listener.arrival_of(last)
            # The block was recorded up to half a second before it arrived.
            if arrived is None or not begin <= arrived <= end or any(
                    low <= arrived and arrived - 0.5 <= high for low, high in quiet):
                continue
            source = SOURCES[0]
            for moment, chosen in changes:
                if moment <= arrived - 0.5:
                    source = chosen
            expected = set()
            if self.args.source in ("microphone", "both"):
                expected.add(SOURCE_TONES[source])
            if self.args.source in ("system", "both"):
                expected.add(SYSTEM_TONE)
            checked += 1
            wrong = [f"no {hz} Hz" for hz in sorted(expected - heard)] + \
                    [f"{hz} Hz too" for hz in sorted(heard - expected)]
            for fault in wrong:
                faults[fault] += 1
            if wrong:
                text = ", ".join(wrong)
                offset = arrived - begin
                if mismatches and mismatches[-1][2] == text and offset - mismatches[-1][1] <= 1.0:
                    mismatches[-1] = (mismatches[-1][0], offset, text)
                else:
                    mismatches.append((offset, offset, text))
        return {"checked": checked, "faults": dict(faults), "mismatches": mismatches}

    def _wait_until(self, moment, pid):
        while True:
            now = time.monotonic()
            if now >= moment:
                return
            if not self.readings or now - self.readings[-1][0] >= self.args.reading_every:
                self._read(pid)
            time.sleep(min(0.1, moment - now))

    def _read(self, pid):
        reading = h.process_reading(pid)
        if reading:
            self.readings.append((time.monotonic(), reading))

    def _analyse(self, capture, listener, silence, disturbances, players, begin, end):
        settle = self.args.settle
        windows = [(a["begin"] - 0.5, a["end"] + settle, a["kind"]) for a in disturbances.actions]
        outages = [(start - 0.5, stop + settle, f"player {player.sink}")
                   for player in players for start, stop in player.outages]

        covering = merge_windows(windows + outages, begin - 60, end + 60)

        def explained_by(start, stop):
            """The disturbances that overlap [start, stop] and the part of it that none covers."""
            kinds = sorted({kind for low, high, kind in windows + outages if start <= high and stop >= low})
            covered = sum(max(0.0, min(stop, high) - max(start, low)) for low, high, _ in covering)
            return kinds, (stop - start) - covered

        times, ends = listener.arrival_times, listener.arrival_ends

        def not_delivered(moment, before):
            """Wall time minus audio time received, at the arrival nearest moment that best keeps
            pace within half a second before (or after) it: audio comes in pieces, and the
            saw-tooth between them is not a loss."""
            low, high = (moment - 0.5, moment) if before else (moment, moment + 0.5)
            first = bisect.bisect_left(times, low)
            last = bisect.bisect_right(times, high)
            if first >= last:
                index = bisect.bisect_right(times, moment) - 1
                return moment - (ends[index] if index >= 0 else 0) / h.OUTPUT_RATE
            return min(times[i] - ends[i] / h.OUTPUT_RATE for i in range(first, last))

        total_missing = not_delivered(end, True) - not_delivered(begin, False)
        by_kind = collections.Counter()
        for low, high, kind in merge_windows(windows, begin, end):
            by_kind[kind] += not_delivered(high, False) - not_delivered(low, True)

        gaps = []
        for index in range(1, len(times)):
            if begin <= times[index] <= end and times[index] - times[index - 1] > self.args.gap:
                gaps.append((times[index - 1], times[index]))
        runs = []
        for start, length in silence.runs:
            arrived = listener.arrival_of(start)
            if arrived is not None and begin <= arrived <= end:
                runs.append((arrived, length / h.OUTPUT_RATE))

        events = collections.Counter(name for _, name, _ in capture.events)
        self._write_logs(capture, listener, disturbances, begin)
        return {
            "seconds": end - begin,
            "readings": [self.readings[0][1], self.readings[-1][1]] if self.readings else [],
            "ranges": {key: (min(r[key] for _, r in self.readings), max(r[key] for _, r in self.readings))
                       for key in ("rss_kib", "fds", "threads")} if self.readings else {},
            "events": dict(events),
            "other_lines": capture.other_lines,
            "actions": collections.Counter(f"{a['kind']} {a['detail']}".strip() for a in disturbances.actions),
            "failed_actions": [f"{a['kind']} {a['detail']} at {a['begin'] - begin:.0f} s"
                               for a in disturbances.actions if not a["ok"]],
            "received_s": sum_received(times, ends, begin, end) / h.OUTPUT_RATE,
            "missing_s": total_missing,
            "missing_by_kind": dict(by_kind),
            "gaps": [(start - begin, stop - start, *explained_by(start, stop)) for start, stop in gaps],
            "silences": [(start - begin, length, *explained_by(start, start + length)) for start, length in runs],
            "player_outages": sum(len(player.outages) for player in players),
        }

    def _write_logs(self, capture, listener, disturbances, begin):
        with open(self.work / "timeline.txt", "w") as out:
            entries = [(a["begin"], f"{a['kind']} {a['detail']} ({a['end'] - a['begin']:.2f} s){'' if a['ok'] else ' FAILED'}")
                       for a in disturbances.actions]
            entries += [(moment, json.dumps(event)) for moment, _, event in capture.events]
            for moment, text in sorted(entries):
                out.write(f"{moment - begin:9.2f} {text}\n")
        with open(self.work / "arrivals.csv", "w") as out:
            out.write("seconds,samples\n")
            for moment, total in zip(listener.arrival_times, listener.arrival_ends):
                out.write(f"{moment - begin:.4f},{total}\n")
        with open(self.work / "process.csv", "w") as out:
            out.write("seconds,rss_kib,hwm_kib,fds,threads,cpu_s\n")
            for moment, r in self.readings:
                out.write(f"{moment - begin:.1f},{r['rss_kib']},{r['hwm_kib']},{r['fds']},{r['threads']},"
                          f"{r['cpu_s']:.2f}\n")


def merge_windows(windows, begin, end):
    """Overlapping disturbance windows joined (kinds joined by '+'), clipped to the run."""
    merged = []
    for low, high, kind in sorted(windows):
        low, high = max(low, begin), min(high, end)
        if low >= high:
            continue
        if merged and low <= merged[-1][1]:
            last = merged[-1]
            kinds = last[2] if kind in last[2].split("+") else f"{last[2]}+{kind}"
            merged[-1] = (last[0], max(last[1], high), kinds)
        else:
            merged.append((low, high, kind))
    return merged


def sum_received(times, ends, begin, end):
    first = last = 0
    for moment, total in zip(times, ends):
        if moment <= begin:
            first = total
        if moment <= end:
            last = total
    return last - first


def report(flavour, args, result):
    print(f"\n== {flavour} ({result.get('server', '')}): --source {args.source}")
    if "error" in result:
        print(f"   not run: {result['error']}")
        return
    print(f"   {result['seconds']:.0f} s; switch every {args.switch_every:g} s, sink removed every "
          f"{args.remove_every:g} s (restored after {args.restore_after:g} s), restart every {args.restart_every:g} s")
    readings = result["readings"]
    print(f"   {'':<12} {'start':>8} {'end':>8} {'min':>8} {'max':>8}")
    for key, label, scale in (("rss_kib", "RSS MB", 1024), ("fds", "descriptors", 1), ("threads", "threads", 1)):
        low, high = result["ranges"][key]
        values = [readings[0][key] / scale, readings[-1][key] / scale, low / scale, high / scale]
        pattern = "{:8.1f}" if scale > 1 else "{:8.0f}"
        print(f"   {label:<12} " + " ".join(pattern.format(value) for value in values))
    print(f"   peak RSS (VmHWM) at the end: {readings[-1]['hwm_kib'] / 1024:.1f} MB; CPU over the run: "
          f"{(readings[-1]['cpu_s'] - readings[0]['cpu_s']) / result['seconds'] * 100:.2f} %")
    print(f"   alive at the end: {'yes' if result['alive_at_end'] else 'NO'}; exit status after the stop line: "
          f"{result['exit']}")
    print("   events: " + (", ".join(f"{name} {count}" for name, count in sorted(result["events"].items())) or "none")
          + f"; other stdout lines: {result['other_lines']}")
    print("   disturbances: " + ", ".join(f"{name} {count}" for name, count in sorted(result["actions"].items())))
    if result["failed_actions"]:
        print(f"   commands that failed: {', '.join(result['failed_actions'])}")
    by_kind = ", ".join(f"{kind} {value:.2f} s" for kind, value in sorted(result["missing_by_kind"].items()))
    inside = sum(result["missing_by_kind"].values())
    print(f"   audio: received {result['received_s']:.1f} s in {result['seconds']:.1f} s of wall time; not delivered "
          f"{result['missing_s']:.2f} s (within disturbances: {by_kind or 'none'}; elsewhere "
          f"{result['missing_s'] - inside:.2f} s)")
    summarise("arrival pauses", f"> {args.gap:g} s", result["gaps"], args.gap)
    summarise("exact-silence runs", f">= {args.silence_ms:g} ms", result["silences"], args.silence_ms / 1000)
    print(f"   (tone player restarts, ours: {result['player_outages']})")
    tones = result["tones"]
    wrong = sum(1 for _ in tones["mismatches"])
    print(f"   content, half seconds outside the disturbances: {tones['checked']} checked, expecting the default "
          f"source's feed ({', '.join(f'{s} {hz} Hz' for s, hz in SOURCE_TONES.items())}) and/or the speakers "
          f"({SYSTEM_TONE} Hz); off in: " + (", ".join(f"{fault} {count}" for fault, count in sorted(tones["faults"].items()))
                                             or "none"))
    for start, stop, text in tones["mismatches"][:8]:
        print(f"      {start:8.1f} - {stop:8.1f} s: {text}")
    if wrong > 8:
        print(f"      ... {wrong - 8} more stretches")


def summarise(label, threshold, items, least):
    """items: (start, length, disturbances overlapping it, seconds of it outside every disturbance)."""
    unexplained = [item for item in items if item[3] >= least]
    total = sum(item[1] for item in items)
    print(f"   {label} {threshold}: {len(items)} ({total:.2f} s); reaching beyond the disturbances: {len(unexplained)}"
          + (f" ({sum(item[3] for item in unexplained):.2f} s outside them)" if unexplained else ""))
    for start, length, kinds, outside in unexplained[:8]:
        print(f"      at {start:8.2f} s: {length:.3f} s, {outside:.3f} s of it outside"
              + (f" (overlaps {'+'.join(kinds)})" if kinds else ""))
    kinds = collections.Counter("+".join(item[2]) for item in items if item[2] and item[3] < least)
    if kinds:
        print("      explained by: " + ", ".join(f"{kind} {count}" for kind, count in sorted(kinds.items())))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 1800)))
    parser.add_argument("--servers", default=os.environ.get("SOAK_SERVERS", ",".join(h.SERVERS)))
    parser.add_argument("--source", default="both", choices=h.MODES)
    parser.add_argument("--switch-every", type=float, default=10)
    parser.add_argument("--remove-every", type=float, default=60)
    parser.add_argument("--restore-after", type=float, default=3)
    parser.add_argument("--remove-sinks", default="speakers,micfeed",
                        help="the sinks removed in turn (default: speakers,micfeed)")
    parser.add_argument("--restart-every", type=float, default=300)
    parser.add_argument("--settle", type=float, default=3,
                        help="seconds after a disturbance within which a loss counts as its effect")
    parser.add_argument("--gap", type=float, default=0.3, help="a pause in arrival longer than this is reported")
    parser.add_argument("--silence-ms", type=float, default=20)
    parser.add_argument("--reading-every", type=float, default=5, help="seconds between /proc readings")
    parser.add_argument("--build-dir", default=str(h.ROOT / "build"))
    parser.add_argument("--work", help="where servers, sockets and logs go (default: a new temporary directory)")
    args = parser.parse_args()
    servers = h.parse_list(args.servers, h.SERVERS)
    args.remove_sinks = h.parse_list(args.remove_sinks, [sink for sink, _ in TONES])
    h.install_signal_exit()

    binary = h.build_sonigrab(args.build_dir)
    work_root = Path(args.work or tempfile.mkdtemp(prefix="sonigrab-soak-"))
    results = {}
    for flavour in servers:
        work = work_root / flavour
        work.mkdir(parents=True, exist_ok=True)
        h.log(f"[{flavour}] soak of {args.seconds:.0f} s in {work}")
        try:
            results[flavour] = Soak(binary, flavour, work, args).run()
        except (RuntimeError, OSError) as error:
            results[flavour] = {"error": str(error)}
    for flavour, result in results.items():
        report(flavour, args, result)
    (work_root / "results.json").write_text(json.dumps(results, indent=1, default=str))
    print(f"\nlogs (timeline.txt, process.csv, stream.raw, sonigrab's stderr): {work_root}")


if __name__ == "__main__":
    main()
