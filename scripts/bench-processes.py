#!/usr/bin/env python3
"""Measures whole sonigrab processes against parec, all side by side on one
private sound server at a time (the machine is noisy: what runs together
shares the same noise), and prints a table per server.

  scripts/bench-processes.py [--seconds 60] [--servers pulseaudio,pipewire]
                             [--modes microphone,system,both] [--bursts 5] [--starts 5]

Per mode it reports:
  - CPU: the whole process's CPU time over the window (default 60 s, or
    BENCH_SECONDS) while all modes record at once, against parec recording the
    same source with the same format and fragment size (the microphone: the
    default source in its own rate and channels as float, 4096 frames; system
    audio: the default sink's monitor, 48000 Hz stereo float, 480 frames); for
    both sources the reference is the two parec processes together;
  - peak RSS (VmHWM) at the end of that window;
  - start-up: from spawning the process to its first event line (median and
    worst of --starts runs, one mode after the other);
  - latency: a 20 ms click played into the microphone's feed sink and into the
    speakers, found in each socket stream (median of --bursts); beside it the
    same click's arrival at a parec with 10 ms fragments, the server's own part.
    Both figures run from starting the player, so they include its start.
A mode the build does not support shows the program's error instead.
"""

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import sonigrab_harness as h  # noqa: E402

CLICK_THRESHOLD = 4000  # the click peaks near 16000; silence and the tone stay far below


def start_runs(binary, server, modes, work, keep_samples):
    """One sonigrab per mode with its listener; returns {mode: (run, listener)}."""
    runs = {}
    for mode in modes:
        listener = h.StreamListener(work / f"{mode}.sock", keep_samples=keep_samples)
        runs[mode] = (h.Sonigrab(binary, server, listener.path, mode, work), listener)
    return runs


def stop_runs(runs):
    statuses = {}
    for mode, (run, listener) in runs.items():
        statuses[mode] = run.stop()
        listener.close()
    return statuses


def failed_modes(runs, timeout=5.0):
    """Waits for every run's first event; {mode: error text} of those that did not get there."""
    failures = {}
    for mode, (run, _) in runs.items():
        if not run.wait_first_event(timeout):
            run.stop(timeout=2)
            lines = run.error_text().splitlines()
            failures[mode] = lines[-1] if lines else "no event line"
    return failures


def measure_startup(binary, server, modes, work, rounds):
    results = {mode: {"first_event_ms": [], "first_audio_ms": [], "error": None} for mode in modes}
    for _ in range(rounds):
        for mode in modes:
            if results[mode]["error"]:
                continue
            listener = h.StreamListener(work / f"start-{mode}.sock", keep_samples=False)
            run = h.Sonigrab(binary, server, listener.path, mode, work)
            if run.wait_first_event(5.0):
                results[mode]["first_event_ms"].append((run.first_event_at - run.spawned_at) * 1000)
                deadline = time.monotonic() + 2
                while listener.received() == 0 and time.monotonic() < deadline:
                    time.sleep(0.005)
                if listener.received():
                    results[mode]["first_audio_ms"].append((listener.arrival_times[0] - run.spawned_at) * 1000)
                run.stop()
            else:
                run.stop(timeout=2)
                results[mode]["error"] = (run.error_text().splitlines() or ["no event line within 5 s"])[-1]
            listener.close()
    return results


def measure_cpu(binary, server, modes, work, seconds):
    mic_source = server.default_source()
    mic_rate, mic_channels = server.source_spec(mic_source)
    monitor = default_monitor(server)
    references = {
        "microphone": h.Recorder(server, mic_source, "float32le", mic_rate, mic_channels,
                                 latency_bytes=h.MIC_TAP_FRAMES * mic_channels * 4),
        "system": h.Recorder(server, monitor, "float32le", h.SYSTEM_RATE, h.SYSTEM_CHANNELS,
                             latency_bytes=h.SYSTEM_FRAGMENT_FRAMES * h.SYSTEM_CHANNELS * 4),
    }
    players = [h.TonePlayer(server, "micfeed", 440), h.TonePlayer(server, "speakers", 660)]
    runs = start_runs(binary, server, modes, work, keep_samples=False)
    result = {"mic_format": f"{mic_source} float32le {mic_rate} Hz {mic_channels} ch, "
                            f"{h.MIC_TAP_FRAMES} frames",
              "system_format": f"{monitor} float32le {h.SYSTEM_RATE} Hz {h.SYSTEM_CHANNELS} ch, "
                               f"{h.SYSTEM_FRAGMENT_FRAMES} frames",
              "modes": {}}
    try:
        failures = failed_modes(runs)
        time.sleep(3)  # past start-up: the window measures steady recording
        pids = {mode: run.pid for mode, (run, _) in runs.items() if mode not in failures}
        pids.update({f"parec-{name}": recorder.pid for name, recorder in references.items()})
        before = {name: h.process_reading(pid) for name, pid in pids.items()}
        received_before = {mode: listener.received() for mode, (_, listener) in runs.items()}
        started = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        after = {name: h.process_reading(pid) for name, pid in pids.items()}
        cpu = {}
        for name in pids:
            if before[name] and after[name]:
                cpu[name] = h.cpu_between(before[name], after[name]) / elapsed * 100
        for name in ("microphone", "system"):
            result[f"parec_{name}_cpu"] = cpu.get(f"parec-{name}")
            result[f"parec_{name}_hwm_kib"] = after[f"parec-{name}"]["hwm_kib"] if after[f"parec-{name}"] else None
        for mode in modes:
            if mode in failures:
                result["modes"][mode] = {"error": failures[mode]}
                continue
            reference = (cpu.get("parec-microphone", 0) + cpu.get("parec-system", 0) if mode == "both"
                         else cpu.get(f"parec-{mode}"))
            own = cpu.get(mode)
            audio = (runs[mode][1].received() - received_before[mode]) / h.OUTPUT_RATE
            result["modes"][mode] = {
                "cpu": own, "reference_cpu": reference,
                "ratio": own / reference if own is not None and reference else None,
                "hwm_kib": after[mode]["hwm_kib"] if after.get(mode) else None,
                "threads": after[mode]["threads"] if after.get(mode) else None,
                "audio_per_wall": audio / elapsed,
                "alive": runs[mode][0].running(),
            }
    finally:
        statuses = stop_runs(runs)
        h.terminate_all(list(references.values()) + players)
    for mode, status in statuses.items():
        if mode in result["modes"]:
            result["modes"][mode]["exit"] = status
    result["seconds"] = elapsed
    return result


def default_monitor(server):
    for line in server.pactl("info").splitlines():
        if line.startswith("Default Sink:"):
            return line.split(":", 1)[1].strip() + ".monitor"
    raise RuntimeError("the server has no default sink")


def measure_latency(binary, server, modes, work, bursts):
    mic_source = server.default_source()
    references = {
        "microphone": h.Recorder(server, mic_source, "s16le", h.OUTPUT_RATE, 1, latency_msec=10, keep=True),
        "system": h.Recorder(server, default_monitor(server), "s16le", h.OUTPUT_RATE, 1, latency_msec=10,
                             keep=True),
    }
    runs = start_runs(binary, server, modes, work, keep_samples=True)
    click = work / "click.raw"
    h.write_click(click)
    # (source, mode or reference) -> latencies in ms; None for a burst not found
    found = {}
    try:
        failures = failed_modes(runs)
        time.sleep(1.5)
        for _ in range(bursts):
            for source, sink in (("microphone", "micfeed"), ("system", "speakers")):
                streams = {"parec": references[source].stream}
                for mode, (_, listener) in runs.items():
                    if mode not in failures and mode in (source, "both"):
                        streams[mode] = listener
                latencies = click_latencies(server, sink, click, streams)
                for name, value in latencies.items():
                    found.setdefault((source, name), []).append(value)
                time.sleep(0.4)
    finally:
        stop_runs(runs)
        h.terminate_all(references.values())
    return {f"{source}/{name}": values for (source, name), values in found.items()}


def click_latencies(server, sink, click, streams, timeout=2.0):
    """Plays the click once; ms from starting the player to its arrival in each stream (None: not found)."""
    starts = {name: stream.received() for name, stream in streams.items()}
    played_at = time.monotonic()
    player = h.play_raw(server, sink, click)
    latencies = {name: None for name in streams}
    while time.monotonic() - played_at < timeout and any(value is None for value in latencies.values()):
        for name, stream in streams.items():
            if latencies[name] is None:
                index = stream.find_loud(starts[name], CLICK_THRESHOLD)
                if index is not None:
                    latencies[name] = (stream.arrival_of(index) - played_at) * 1000
        time.sleep(0.002)
    player.wait(timeout=5)
    return latencies


# --- the table ---------------------------------------------------------------

def fmt(value, pattern="{:.1f}"):
    return "-" if value is None else pattern.format(value)


def latency_text(values):
    present = [value for value in values or [] if value is not None]
    if not values:
        return "-"
    text = f"{h.median(present):.0f} [{min(present):.0f}-{max(present):.0f}]" if present else "none"
    missed = len(values) - len(present)
    return text + (f" ({missed} missed)" if missed else "")


def print_table(flavour, server_name, report):
    print(f"\n== {flavour} ({server_name})")
    if "error" in report:
        print(f"   not measured: {report['error']}")
        return
    cpu = report["cpu"]
    print(f"   CPU window {cpu['seconds']:.0f} s, all modes and both parec references recording at once;"
          f" load average at the end {os.getloadavg()[0]:.1f}")
    print(f"   parec references: {cpu['mic_format']} | {cpu['system_format']}")
    print(f"   parec CPU %: microphone {fmt(cpu['parec_microphone_cpu'], '{:.2f}')},"
          f" system {fmt(cpu['parec_system_cpu'], '{:.2f}')};"
          f" parec VmHWM MB: {fmt(kib_mb(cpu['parec_microphone_hwm_kib']))},"
          f" {fmt(kib_mb(cpu['parec_system_hwm_kib']))}")
    header = (f"   {'mode':<11} {'CPU %':>6} {'parec %':>7} {'ratio':>6} {'VmHWM MB':>8} {'thr':>4}"
              f" {'audio/wall':>10} {'1st event ms':>14} {'1st audio ms':>13}"
              f" {'mic latency ms':>22} {'system latency ms':>22}")
    print(header)
    latency = report["latency"]
    for mode in report["modes"]:
        row = cpu["modes"].get(mode, {})
        start = report["startup"][mode]
        if row.get("error") or start.get("error"):
            print(f"   {mode:<11} not measured: {row.get('error') or start.get('error')}")
            continue
        events = start["first_event_ms"]
        audio = start["first_audio_ms"]
        print(f"   {mode:<11} {fmt(row.get('cpu'), '{:.2f}'):>6} {fmt(row.get('reference_cpu'), '{:.2f}'):>7}"
              f" {fmt(row.get('ratio'), '{:.2f}'):>6} {fmt(kib_mb(row.get('hwm_kib'))):>8}"
              f" {fmt(row.get('threads'), '{}'):>4} {fmt(row.get('audio_per_wall'), '{:.3f}'):>10}"
              f" {med_max(events):>14} {med_max(audio):>13}"
              f" {latency_text(latency.get('microphone/' + mode)) if mode != 'system' else '-':>22}"
              f" {latency_text(latency.get('system/' + mode)) if mode != 'microphone' else '-':>22}")
        if row.get("exit") not in (0, None) or not row.get("alive", True):
            print(f"   {'':<11} (ended early or with status {row.get('exit')})")
    print(f"   {'parec 10 ms':<11} {'':>6} {'':>7} {'':>6} {'':>8} {'':>4} {'':>10} {'':>14} {'':>13}"
          f" {latency_text(latency.get('microphone/parec')):>22} {latency_text(latency.get('system/parec')):>22}")


def kib_mb(kib):
    return None if kib is None else kib / 1024


def med_max(values):
    return f"{h.median(values):.0f} / {max(values):.0f}" if values else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("BENCH_SECONDS", 60)))
    parser.add_argument("--servers", default=os.environ.get("BENCH_SERVERS", ",".join(h.SERVERS)))
    parser.add_argument("--modes", default=",".join(h.MODES))
    parser.add_argument("--bursts", type=int, default=5)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--build-dir", default=str(h.ROOT / "build"))
    parser.add_argument("--work", help="where servers, sockets and logs go (default: a new temporary directory)")
    args = parser.parse_args()
    servers = h.parse_list(args.servers, h.SERVERS)
    modes = h.parse_list(args.modes, h.MODES)
    h.install_signal_exit()

    binary = h.build_sonigrab(args.build_dir)
    work_root = Path(args.work or tempfile.mkdtemp(prefix="sonigrab-bench-"))
    reports = {}
    for flavour in servers:
        work = work_root / flavour
        work.mkdir(parents=True, exist_ok=True)
        server = h.SoundServer(flavour, work / "server")
        report = {"modes": modes}
        name = flavour
        try:
            server.start()
            name = " ".join(server.version())
            h.log(f"[{flavour}] start-up runs")
            report["startup"] = measure_startup(binary, server, modes, work, args.starts)
            h.log(f"[{flavour}] CPU window of {args.seconds:.0f} s")
            report["cpu"] = measure_cpu(binary, server, modes, work, args.seconds)
            h.log(f"[{flavour}] latency bursts")
            report["latency"] = measure_latency(binary, server, modes, work, args.bursts)
        except (RuntimeError, OSError) as error:
            report = {"error": str(error)}
        finally:
            server.stop()
        reports[flavour] = (name, report)
    for flavour, (name, report) in reports.items():
        print_table(flavour, name, report)
    (work_root / "results.json").write_text(json.dumps({k: v for k, (_, v) in reports.items()}, indent=1,
                                                       default=str))
    print(f"\nlogs and raw results: {work_root}")


if __name__ == "__main__":
    main()
