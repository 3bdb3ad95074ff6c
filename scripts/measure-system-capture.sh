#!/usr/bin/env bash
# Records SECONDS (default 60) of system audio with the built sonigrab from a
# private test sound server while a tone plays, and prints the program's CPU
# time and peak resident memory.
#
#   scripts/measure-system-capture.sh [SECONDS]      (after a build in ./build)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 64; }
program=build/bin/sonigrab
[[ -x $program ]] || { echo "$program is not built" >&2; exit 1; }

work=$(mktemp -d)
listener=""
player=""
cleanup() {
    [[ -n $player ]] && kill "$player" 2>/dev/null || true
    [[ -n $listener ]] && kill "$listener" 2>/dev/null || true
    scripts/sound-server.sh stop "$work/server" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

scripts/sound-server.sh start "$work/server" >/dev/null
socat -u "UNIX-LISTEN:$work/host.sock" OPEN:/dev/null &
listener=$!
for _ in $(seq 50); do [[ -S $work/host.sock ]] && break; sleep 0.1; done
scripts/sound-server.sh tone "$work/server" speakers 440 "$((seconds + 5))" >/dev/null 2>&1 &
player=$!

XDG_RUNTIME_DIR="$work/server" /usr/bin/time -f "cpu user %U s, system %S s; peak RSS %M KiB" \
    "$program" --source system --socket "$work/host.sock" --duration "$seconds" </dev/null
