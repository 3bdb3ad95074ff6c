"""Shared pieces of the soak and performance scripts: a private sound server,
sonigrab runs with a socket listener, recorders and players, /proc readings.

Not a test: the scripts that use it measure and report; nothing here decides
whether a figure is good.
"""

import array
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from socket import AF_UNIX, SOCK_STREAM, socket

ROOT = Path(__file__).resolve().parent.parent
SOUND_SERVER = ROOT / "scripts" / "sound-server.sh"
OUTPUT_RATE = 16000  # what sonigrab always sends: 16 kHz mono s16le
SERVERS = ("pulseaudio", "pipewire")
MODES = ("microphone", "system", "both")

# The capture's own request sizes: the microphone tap asks for 4096 frames in
# the default source's format (float), the system stream for 10 ms fragments
# of 48000 Hz stereo float on the default sink's monitor.
MIC_TAP_FRAMES = 4096
SYSTEM_RATE = 48000
SYSTEM_CHANNELS = 2
SYSTEM_FRAGMENT_FRAMES = SYSTEM_RATE // 100


def log(message):
    print(message, file=sys.stderr, flush=True)


def build_sonigrab(build_dir):
    """Configures and builds sonigrab in build_dir; returns the binary's path."""
    build_dir = Path(build_dir)
    if not (build_dir / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "sonigrab", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "bin" / "sonigrab"


def parse_list(text, allowed):
    items = [item.strip() for item in text.split(",") if item.strip()]
    for item in items:
        if item not in allowed:
            raise SystemExit(f"unknown value '{item}' (one of: {', '.join(allowed)})")
    return items


class SoundServer:
    """A private server run through scripts/sound-server.sh (SOUND_SERVER selects the flavour)."""

    def __init__(self, flavour, directory):
        self.flavour = flavour
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log_path = self.directory / "commands.log"

    def script_env(self):
        env = dict(os.environ)
        env["SOUND_SERVER"] = self.flavour
        return env

    def client_env(self):
        """The environment of every client of this server: nothing of the caller's server."""
        env = dict(os.environ)
        for name in ("PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE", "PIPEWIRE_REMOTE"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = str(self.directory)
        env["PULSE_SERVER"] = f"unix:{self.directory}/pulse/native"
        env["PULSE_CLIENTCONFIG"] = "/dev/null"
        return env

    def run(self, command, *arguments, timeout=60):
        """Runs one sound-server.sh command; True when it succeeded."""
        with open(self.log_path, "a") as out:
            out.write(f"--- {time.strftime('%H:%M:%S')} {command} {' '.join(arguments)}\n")
            out.flush()
            try:
                done = subprocess.run([str(SOUND_SERVER), command, str(self.directory), *arguments],
                                      env=self.script_env(), stdout=out, stderr=out, timeout=timeout)
            except subprocess.TimeoutExpired:
                out.write(f"--- {command}: no answer within {timeout} s\n")
                return False
        return done.returncode == 0

    def start(self):
        if not self.run("start"):
            raise RuntimeError(f"the {self.flavour} server did not start (see {self.log_path})")

    def stop(self):
        self.run("stop")

    def _pactl(self, arguments):
        try:
            return subprocess.run(["pactl", *arguments], env=self.client_env(), capture_output=True, text=True,
                                  timeout=10)
        except subprocess.TimeoutExpired:
            return None

    def pactl(self, *arguments):
        """pactl's output, empty when it failed."""
        done = self._pactl(arguments)
        return done.stdout if done and done.returncode == 0 else ""

    def pactl_succeeds(self, *arguments):
        done = self._pactl(arguments)
        return bool(done) and done.returncode == 0

    def version(self):
        for line in self.pactl("info").splitlines():
            if line.startswith("Server Name:") or line.startswith("Server Version:"):
                yield line.split(":", 1)[1].strip()

    def source_spec(self, name):
        """(rate, channels) of a source, from the server's short source list."""
        for line in self.pactl("list", "short", "sources").splitlines():
            fields = line.split("\t")
            if len(fields) >= 4 and fields[1] == name:
                _, channels, rate = fields[3].split()
                return int(rate.rstrip("Hz")), int(channels.rstrip("ch"))
        raise RuntimeError(f"no source named {name}")

    def players(self, prefixes=("keeper-", "soak-tone-")):
        """(sink input index, the sink it plays into, the sink its name asks for) of
        every player named PREFIX+SINK whose sink exists."""
        sinks = {}
        for line in self.pactl("list", "short", "sinks").splitlines():
            fields = line.split("\t")
            if len(fields) >= 2:
                sinks[fields[0]] = fields[1]
        found = []
        index = sink = None
        for line in self.pactl("list", "sink-inputs").splitlines():
            line = line.strip()
            if line.startswith("Sink Input #"):
                index, sink = line.split("#", 1)[1], None
            elif line.startswith("Sink:"):
                sink = sinks.get(line.split(":", 1)[1].strip())
            elif line.startswith("media.name = "):
                name = line.split("=", 1)[1].strip().strip('"')
                for prefix in prefixes:
                    wanted = name[len(prefix):] if name.startswith(prefix) else None
                    if wanted and wanted in sinks.values():
                        found.append((index, sink, wanted))
        return found

    def pin_players(self, prefixes=("keeper-", "soak-tone-")):
        """Moves every player named PREFIX+SINK that sits on another sink back to SINK;
        returns how many moved. The server moves playback streams along when a
        sink goes away and again when the default sink changes, and a restarted
        server takes a player back before it has made the player's sink; either
        way the feeds of the microphones would stay silent or play elsewhere."""
        return sum(1 for index, sink, wanted in self.players(prefixes)
                   if sink != wanted and self.pactl_succeeds("move-sink-input", index, wanted))

    def default_source(self):
        for line in self.pactl("info").splitlines():
            if line.startswith("Default Source:"):
                return line.split(":", 1)[1].strip()
        return ""


# --- /proc ----------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def _kib(text):
    return int(text.split()[0]) if text else 0


def process_reading(pid):
    """RSS and peak RSS (KiB), open descriptors, threads and CPU time (s) of a process, or None when gone."""
    try:
        fields = _status_fields(pid)
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/stat") as stat:
            # The command name may hold blanks: the fields start after the last ')'.
            values = stat.read().rsplit(")", 1)[1].split()
        ticks = int(values[11]) + int(values[12])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return {
        "rss_kib": _kib(fields.get("VmRSS")),
        "hwm_kib": _kib(fields.get("VmHWM")),
        "threads": int(fields.get("Threads", "0")),
        "fds": descriptors,
        "cpu_s": ticks / CLOCK_TICKS,
        "cpu_ns": thread_run_ns(pid),
    }


def thread_run_ns(pid):
    """Time on the CPU of the process's live threads, in ns (finer than clock ticks)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass
    return total


def cpu_between(before, after):
    """CPU seconds between two readings: thread run time when no thread time was lost, else ticks."""
    ticks = after["cpu_s"] - before["cpu_s"]
    precise = (after["cpu_ns"] - before["cpu_ns"]) / 1e9
    # Threads that ended in between take their run time with them; the tick
    # count keeps it. Trust the precise figure only when the two agree.
    if abs(precise - ticks) <= 2.0 / CLOCK_TICKS + 0.1 * ticks:
        return precise
    return ticks


# --- the socket stream ------------------------------------------------------

class StreamListener:
    """Listens on a Unix socket, accepts one connection and keeps what arrives
    with the time each piece arrived (time.monotonic())."""

    def __init__(self, path, keep_samples=True, raw_copy=None, on_samples=None):
        self.path = str(path)
        self.keep_samples = keep_samples
        self.samples = array.array("h")
        self.arrival_times = array.array("d")  # time of each piece
        self.arrival_ends = array.array("q")  # samples received up to and including that piece
        self.total_samples = 0
        self.connected_at = None
        self.closed_at = None
        self._carry = b""
        self._raw = open(raw_copy, "wb") if raw_copy else None
        self._on_samples = on_samples
        self._lock = threading.Lock()
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._server = socket(AF_UNIX, SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(1)
        self._server.settimeout(0.2)
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        connection = None
        while not self._stopping.is_set():
            try:
                connection, _ = self._server.accept()
                break
            except TimeoutError:
                continue
            except OSError:
                return
        if connection is None:
            return
        self.connected_at = time.monotonic()
        connection.settimeout(0.2)
        with connection:
            while not self._stopping.is_set():
                try:
                    data = connection.recv(65536)
                except TimeoutError:
                    continue
                except OSError:
                    break
                if not data:
                    break
                self._take(time.monotonic(), data)
        self.closed_at = time.monotonic()
        if self._raw:
            self._raw.close()

    def _take(self, now, data):
        if self._raw:
            self._raw.write(data)
        data = self._carry + data
        usable = len(data) - len(data) % 2
        self._carry = data[usable:]
        if usable == 0:
            return
        piece = array.array("h")
        piece.frombytes(data[:usable])
        if sys.byteorder != "little":
            piece.byteswap()
        with self._lock:
            if self.keep_samples:
                self.samples.extend(piece)
            self.total_samples += len(piece)
            self.arrival_times.append(now)
            self.arrival_ends.append(self.total_samples)
        if self._on_samples:
            self._on_samples(now, piece)

    def received(self):
        with self._lock:
            return self.total_samples

    def arrival_of(self, index):
        """When the sample at index arrived, or None if it has not."""
        with self._lock:
            low, high = 0, len(self.arrival_ends)
            while low < high:
                middle = (low + high) // 2
                if self.arrival_ends[middle] > index:
                    high = middle
                else:
                    low = middle + 1
            return self.arrival_times[low] if low < len(self.arrival_times) else None

    def find_loud(self, start, threshold):
        """Index of the first sample at or after start whose magnitude reaches threshold."""
        with self._lock:
            for index in range(start, len(self.samples)):
                if abs(self.samples[index]) >= threshold:
                    return index
        return None

    def close(self):
        self._stopping.set()
        self._thread.join(timeout=2)
        self._server.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


def wait_or_kill(process, timeout):
    """The exit status of a process, or None when it was killed after timeout seconds."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


class Sonigrab:
    """One sonigrab run: its event lines (with the time each arrived), stop line, exit."""

    def __init__(self, binary, server, socket_path, source, log_dir, extra=()):
        self.source = source
        self.events = []  # (time, event name, whole object)
        self.other_lines = 0
        self.first_event_at = None
        self.spawned_at = time.monotonic()
        self.stderr_path = Path(log_dir) / f"sonigrab-{source}-{os.getpid()}-{id(self)}.stderr"
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            [str(binary), "--source", source, "--socket", str(socket_path), *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, env=server.client_env())
        self.pid = self.process.pid
        self._first_event = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if not line.startswith("{"):
                self.other_lines += 1
                continue
            try:
                event = json.loads(line)
            except ValueError:
                self.other_lines += 1
                continue
            self.events.append((now, event.get("event", "?"), event))
            if self.first_event_at is None:
                self.first_event_at = now
                self._first_event.set()

    def wait_first_event(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._first_event.wait(0.05):
                return True
            if self.process.poll() is not None:
                return self._first_event.is_set()
        return False

    def running(self):
        return self.process.poll() is None

    def error_text(self):
        if not self._stderr.closed:
            self._stderr.flush()
        return self.stderr_path.read_text(errors="replace").strip()

    def stop(self, timeout=10):
        """Sends the stop line; returns the exit status (killing it after timeout: None)."""
        if self._stderr.closed:
            return self.process.returncode
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"stop\n")
                self.process.stdin.close()
            except (OSError, ValueError):
                pass
        status = wait_or_kill(self.process, timeout)
        self._reader.join(timeout=2)
        self._stderr.close()
        return status


class Recorder:
    """parec on one source with a given format and fragment size; output thrown away
    or, with keep=True, kept with arrival times like a socket stream."""

    def __init__(self, server, device, fmt, rate, channels, latency_bytes=None, latency_msec=None, keep=False):
        command = ["parec", f"--device={device}", "--raw", f"--format={fmt}", f"--rate={rate}",
                   f"--channels={channels}", "--client-name=bench-reference"]
        if latency_bytes:
            command.append(f"--latency={latency_bytes}")
        if latency_msec:
            command.append(f"--latency-msec={latency_msec}")
        self.stream = None
        output = subprocess.PIPE if keep else subprocess.DEVNULL
        self.process = subprocess.Popen(command, stdout=output, stderr=subprocess.DEVNULL, env=server.client_env())
        self.pid = self.process.pid
        if keep:
            self.stream = PipeStream(self.process.stdout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class PipeStream(StreamListener):
    """A StreamListener fed by a pipe instead of a socket connection."""

    def __init__(self, pipe):  # pylint: disable=super-init-not-called
        self.keep_samples = True
        self.samples = array.array("h")
        self.arrival_times = array.array("d")
        self.arrival_ends = array.array("q")
        self.total_samples = 0
        self._carry = b""
        self._raw = None
        self._on_samples = None
        self._lock = threading.Lock()
        self._pipe = pipe
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        while True:
            data = os.read(self._pipe.fileno(), 65536)
            if not data:
                return
            self._take(time.monotonic(), data)

    def close(self):
        self._thread.join(timeout=2)


class TonePlayer:
    """A sine played into a sink without end, started again whenever it stops
    (its sink removed, the server restarted). Keeps when it was not playing."""

    def __init__(self, server, sink, hz, gain_db=-20):
        self.server = server
        self.sink = sink
        self.hz = hz
        self.gain_db = gain_db
        self.outages = []  # (from, to): no player of ours on the sink
        self._stopping = threading.Event()
        self._pids = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        down_since = None
        while not self._stopping.is_set():
            generator = subprocess.Popen(
                ["sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed", "-t", "raw", "-",
                 "synth", "86400", "sine", str(self.hz), "gain", str(self.gain_db)],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            player = subprocess.Popen(
                ["pacat", "--playback", f"--device={self.sink}", "--raw", "--format=s16le", "--rate=48000",
                 "--channels=2", "--latency-msec=100", f"--stream-name=soak-tone-{self.sink}",
                 "--client-name=soak-player"],
                stdin=generator.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=self.server.client_env())
            generator.stdout.close()
            self._pids = [generator.pid, player.pid]
            started = time.monotonic()
            # A player that lasts this long has connected; until then the sink is silent.
            while player.poll() is None and not self._stopping.is_set():
                if down_since is not None and time.monotonic() - started > 0.5:
                    self.outages.append((down_since, started))
                    down_since = None
                time.sleep(0.05)
            for process in (player, generator):
                if process.poll() is None:
                    process.terminate()
                process.wait()
            if down_since is None:
                down_since = time.monotonic()
            if not self._stopping.is_set():
                self._stopping.wait(0.2)

    def stop(self):
        self._stopping.set()
        self._thread.join(timeout=5)


def write_click(path, hz=1000, milliseconds=20, gain=0.5):
    """A short burst of a sine (48 kHz stereo s16le), 5 ms of silence before it and 50 ms after."""
    rate = 48000
    frames = array.array("h")
    frames.extend([0] * (rate * 5 // 1000 * 2))
    for n in range(rate * milliseconds // 1000):
        value = int(gain * 32767 * math.sin(2 * math.pi * hz * n / rate))
        frames.extend((value, value))
    frames.extend([0] * (rate * 50 // 1000 * 2))
    if sys.byteorder != "little":
        frames.byteswap()
    Path(path).write_bytes(frames.tobytes())


def play_raw(server, sink, path):
    """Plays a raw 48 kHz stereo s16le file into a sink with a short buffer; returns the player."""
    return subprocess.Popen(["pacat", "--playback", f"--device={sink}", "--raw", "--format=s16le", "--rate=48000",
                             "--channels=2", "--latency-msec=10", "--client-name=bench-click", str(path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=server.client_env())


def median(values):
    return statistics.median(values) if values else None


def terminate_all(processes):
    for process in processes:
        try:
            process.stop()
        except Exception as error:  # keep stopping the others
            log(f"stopping {process}: {error}")


def install_signal_exit():
    """Turns SIGTERM into SystemExit so that the finally blocks stop the children."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
