#!/usr/bin/env bash
# Records the microphone with sonigrab the way the host application does: a
# Unix-socket listener receives the audio, a "stop" line ends the recording.
# Prints the event lines and saves what the socket received as a WAV file.
#
#   scripts/record-microphone.sh [SECONDS]      (default 4)
#
# With no sound server reachable it starts a private one and plays a test
# sound into its microphone; on a desktop it records the real default input.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/record-microphone.sh [SECONDS]   (a number above 0, default 4)" >&2
    exit 64
}
(($# <= 1)) || usage
seconds=${1:-4}
# Whole or decimal seconds, more than none: what sleep takes and sox can repeat for.
[[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ && $seconds =~ [1-9] ]] || usage

# What it is doing goes to standard error: standard output carries the results.
step() { echo "$*" >&2; }

# The packages and the build stay quiet unless they fail.
build_log=$(mktemp /tmp/sonigrab-build.XXXXXX)
quietly() {  # what failed, command...
    local what=$1
    shift
    "$@" >>"$build_log" 2>&1 && return 0
    cat "$build_log" >&2
    echo "$what failed (log: $build_log)" >&2
    exit 1
}
step "Installing the missing Debian packages, if any..."
quietly "Installing the packages" scripts/install-deps.sh
step "Building sonigrab (the first build takes about a minute)..."
quietly "The build" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
quietly "The build" cmake --build build --target sonigrab
rm -f "$build_log"

work=$(mktemp -d /tmp/sonigrab-recording.XXXXXX)
server=""
player=""
listener=""
cleanup() {
    # The player first: one still playing when its server goes reports errors.
    [[ -z $player ]] || kill -- "-$player" 2>/dev/null || true
    [[ -z $server ]] || scripts/sound-server.sh stop "$server" >/dev/null 2>&1 || true
    [[ -z $listener ]] || kill "$listener" 2>/dev/null || true
}
trap cleanup EXIT

if ! timeout 2 pactl info >/dev/null 2>&1; then
    server=$work/server
    step "No sound server reachable: starting a private one in $server..."
    scripts/sound-server.sh start "$server"
    export XDG_RUNTIME_DIR=$server PULSE_CLIENTCONFIG=/dev/null
    unset PULSE_SERVER
    # A rising tone with a pause, so the recording is easy to recognise; it
    # lasts as long as the recording.
    sox -q -n -r 48000 -c 1 "$work/test-sound.wav" synth 1.5 sine 300-1200 pad 0 0.5 \
        repeat "$(( (${seconds%.*} + 2) / 2 ))" vol 0.5
    # In a process group of its own, so that stopping it stops paplay too.
    setsid scripts/sound-server.sh play "$server" micfeed "$work/test-sound.wav" &
    player=$!
fi

socket=$work/host.sock
raw=$work/recording.raw
socat -u "UNIX-LISTEN:$socket" "OPEN:$raw,creat,trunc" &
listener=$!
for _ in $(seq 50); do [[ -S $socket ]] && break; sleep 0.1; done

step "Recording the microphone for $seconds s..."
status=0
{ sleep "$seconds"; echo stop; } | build/bin/sonigrab --source microphone --socket "$socket" >"$work/events.txt" ||
    status=$?
# The listener ends with the stream; one that never got a connection (sonigrab
# failed before connecting) would wait for ever.
for _ in $(seq 50); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
kill "$listener" 2>/dev/null || true
wait "$listener" || true
listener=""

echo "Event lines:"
sed 's/^/  /' "$work/events.txt"
[[ $status -eq 0 ]] || { echo "sonigrab ended with status $status" >&2; exit "$status"; }

wav=$work/recording.wav
sox -q -t raw -r 16000 -e signed -b 16 -c 1 -L "$raw" "$wav"
echo "Received $(stat -c %s "$raw") bytes (16 kHz mono 16-bit); saved as $wav"
