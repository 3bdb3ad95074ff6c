#!/usr/bin/env bash
# Records SECONDS (default 60) of microphone and system audio at once with the
# built sonigrab from a private test sound server while a tone plays into each,
# then records the same two sources for as long with two parec processes asking
# for the same formats and fragment sizes. Prints the CPU time and peak
# resident memory of each, and the ratio of the CPU times.
#
#   scripts/measure-dual-capture.sh [SECONDS]      (after a build in ./build)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 64; }
program=build/bin/sonigrab
[[ -x $program ]] || { echo "$program is not built" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    scripts/sound-server.sh stop "$work/server" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

scripts/sound-server.sh start "$work/server" >/dev/null
export XDG_RUNTIME_DIR="$work/server"
socat -u "UNIX-LISTEN:$work/host.sock" OPEN:/dev/null &
pids+=($!)
for _ in $(seq 50); do [[ -S $work/host.sock ]] && break; sleep 0.1; done
scripts/sound-server.sh tone "$work/server" micfeed 300 "$((2 * seconds + 20))" >/dev/null 2>&1 &
pids+=($!)
scripts/sound-server.sh tone "$work/server" speakers 470 "$((2 * seconds + 20))" >/dev/null 2>&1 &
pids+=($!)

# A source's channel count and rate, as "2 44100"; parec records them in float.
channels_and_rate() {
    pactl list short sources | awk -v name="$1" '$2 == name { print $5, $6 }' | sed -E 's/([0-9]+)ch ([0-9]+)Hz/\1 \2/'
}
read -r mic_channels mic_rate <<<"$(channels_and_rate builtin_mic)"
read -r _ sys_rate <<<"$(channels_and_rate speakers.monitor)"
# Ours: the microphone in taps of 4096 frames, the system audio in 10 ms.
mic_fragment=$((4096 * 4 * mic_channels))
sys_fragment=$((sys_rate / 100 * 4 * 2))

timed() {  # file label command...: "label user system maxrss" into file
    /usr/bin/time -o "$1" -f "$2 %U %S %M" "${@:3}" >/dev/null 2>&1 || true
}

echo "microphone: ${mic_channels} ch ${mic_rate} Hz, fragments of ${mic_fragment} bytes;" \
     "system: 2 ch ${sys_rate} Hz, fragments of ${sys_fragment} bytes; ${seconds} s each run"
timed "$work/ours" sonigrab "$program" --source both --socket "$work/host.sock" --duration "$seconds" </dev/null
timed "$work/mic" parec-mic timeout -s INT "$seconds" parec -d builtin_mic --raw --format=float32le \
    --rate="$mic_rate" --channels="$mic_channels" --latency="$mic_fragment" &
mic_pid=$!
timed "$work/sys" parec-sys timeout -s INT "$seconds" parec -d speakers.monitor --raw --format=float32le \
    --rate="$sys_rate" --channels=2 --latency="$sys_fragment" &
sys_pid=$!
wait "$mic_pid" "$sys_pid"
ours=$(tail -n 1 "$work/ours")
parec_mic=$(tail -n 1 "$work/mic")
parec_sys=$(tail -n 1 "$work/sys")

awk -v ours="$ours" -v mic="$parec_mic" -v sys="$parec_sys" 'BEGIN {
    split(ours, o, " "); split(mic, m, " "); split(sys, s, " ");
    cpu = o[2] + o[3]; parec = m[2] + m[3] + s[2] + s[3];
    printf "sonigrab --source both: CPU %.2f s (user %.2f, system %.2f), peak RSS %d KiB\n", cpu, o[2], o[3], o[4];
    printf "two parec:              CPU %.2f s (microphone %.2f, system %.2f), peak RSS %d + %d KiB\n", \
        parec, m[2] + m[3], s[2] + s[3], m[4], s[4];
    if (parec > 0) printf "CPU ratio sonigrab / parec: %.2f\n", cpu / parec;
}'
