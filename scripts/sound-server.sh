#!/usr/bin/env bash
# A private PulseAudio daemon for the end-to-end tests, under DIR as its
# XDG_RUNTIME_DIR (socket DIR/pulse/native, log DIR/pulse.log).
#
#   sound-server.sh start DIR                  start it (stopping a daemon left in DIR) and wait until ready
#   sound-server.sh stop DIR                   stop the daemon and its keepers
#   sound-server.sh ensure DIR                 start it if it is down; recreate missing devices, keepers
#                                              and the defaults (what a test that changed things calls)
#   sound-server.sh restart DIR                kill the daemon if it runs, then start
#   sound-server.sh kill DIR                   kill the daemon at once (a server failure)
#   sound-server.sh tone DIR SINK HZ SECONDS [GAIN_DB]   play a sine (default -12 dBFS) into SINK, waits
#   sound-server.sh play DIR SINK FILE         play a sound file into SINK, waits
#   sound-server.sh set-default-source DIR SOURCE
#   sound-server.sh set-default-sink DIR SINK
#   sound-server.sh unload DIR DEVICE          unload the module that owns the sink or source DEVICE
#   sound-server.sh status DIR                 exit 0 when the daemon answers
#   sound-server.sh strict DIR PORT            also listen on tcp:127.0.0.1:PORT, refusing every client
#                                              without the cookie DIR/strict-cookie ("ensure" ends it)
#
# Devices: sinks "speakers" (48000 Hz, the default sink), "micfeed" and
# "micfeed2" (the server's default rate); sources "builtin_mic" (remaps
# micfeed.monitor, form factor internal, the default source) and "builtin_mic2"
# (remaps micfeed2.monitor, form factor webcam). Every sink carries a silent
# low-latency player ("keeper"): an idle null sink otherwise renders in blocks
# of about 2 s and a recorder attached to it waits that long for data.
set -euo pipefail

readonly SINKS=(speakers micfeed micfeed2)

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 64
}

[[ $# -ge 2 ]] || usage
command=$1
dir=$2
shift 2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export XDG_RUNTIME_DIR=$dir
# Our own server only: nothing from the caller's environment or config.
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
export PULSE_CLIENTCONFIG=/dev/null
export HOME=$dir

daemon_pid() {
    local pid
    pid=$(cat "$dir/pulse/pid" 2>/dev/null) || return 1
    [[ -n $pid && -r /proc/$pid/stat ]] || return 1
    # A zombie still answers kill -0; only a live process counts.
    local state
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
    [[ $state != Z && $state != X ]] || return 1
    echo "$pid"
}

answers() { timeout 2 pactl info >/dev/null 2>&1; }

wait_until() {  # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

has_sink() { pactl list short sinks | awk '{print $2}' | grep -qx "$1"; }
has_source() { pactl list short sources | awk '{print $2}' | grep -qx "$1"; }

keeper_running() {  # sink
    pactl list sink-inputs 2>/dev/null | grep -q "media.name = \"keeper-$1\""
}

start_keeper() {  # sink
    # Zeros at the pace the server asks for them, in 10 ms requests.
    setsid pacat --playback --device="$1" --stream-name="keeper-$1" --client-name=sound-server-keeper \
        --latency-msec=10 --raw --format=s16le --rate=48000 --channels=2 </dev/zero \
        >>"$dir/keepers.log" 2>&1 &
    echo $! >>"$dir/keepers.pids"
}

remap_source() {  # name master form-factor description
    pactl load-module module-remap-source master="$2" source_name="$1" \
        "source_properties=\"device.description='$4' device.form_factor=$3 device.vendor.name='Test Audio Devices'\"" \
        >/dev/null
}

create_devices() {
    # Whatever "strict" added goes.
    local module
    for module in $(pactl list short modules | awk '$2 == "module-native-protocol-tcp" {print $1}'); do
        pactl unload-module "$module"
    done
    has_sink speakers || pactl load-module module-null-sink sink_name=speakers rate=48000 \
        "sink_properties=device.description=Speakers" >/dev/null
    has_sink micfeed || pactl load-module module-null-sink sink_name=micfeed \
        "sink_properties=device.description=Microphone-feed" >/dev/null
    has_sink micfeed2 || pactl load-module module-null-sink sink_name=micfeed2 \
        "sink_properties=device.description=Second-microphone-feed" >/dev/null
    has_source builtin_mic || remap_source builtin_mic micfeed.monitor internal "Built-in Microphone"
    has_source builtin_mic2 || remap_source builtin_mic2 micfeed2.monitor webcam "USB Camera Microphone"
    pactl set-default-sink speakers
    pactl set-default-source builtin_mic
    local started=0 sink
    for sink in "${SINKS[@]}"; do
        if ! keeper_running "$sink"; then
            start_keeper "$sink"
            started=1
        fi
    done
    wait_until 5 all_keepers_running || { echo "sound-server: keepers did not start" >&2; return 1; }
    if ((started)); then
        # A sink that started in its idle blocks of about 2 s renders the keeper's
        # short ones only after such a block: until then recorders get nothing.
        wait_until 6 all_sources_flow || { echo "sound-server: sources deliver no data" >&2; return 1; }
    fi
}

source_flows() {  # source
    local bytes
    bytes=$(timeout 0.3 parec --device="$1" --latency-msec=10 --raw 2>/dev/null | wc -c)
    ((bytes > 0))
}

all_sources_flow() {
    local source
    for source in builtin_mic builtin_mic2 speakers.monitor; do source_flows "$source" || return 1; done
}

all_keepers_running() {
    local sink
    for sink in "${SINKS[@]}"; do keeper_running "$sink" || return 1; done
}

kill_keepers() {
    if [[ -f $dir/keepers.pids ]]; then
        local pid
        while read -r pid; do
            [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
        done <"$dir/keepers.pids"
        rm -f "$dir/keepers.pids"
    fi
}

kill_daemon() {
    local pid
    if pid=$(daemon_pid); then
        kill -9 "$pid" 2>/dev/null || true
        wait_until 5 bash -c "! [[ -d /proc/$pid ]] || [[ \$(awk '{print \$3}' /proc/$pid/stat 2>/dev/null) == Z ]]" || true
    fi
    kill_keepers
    rm -f "$dir/pulse/pid" "$dir/pulse/native"
}

start_daemon() {
    if answers; then
        return 0
    fi
    kill_daemon
    mkdir -p "$dir/pulse"
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n --resample-method=soxr-vhq \
        --use-pid-file=yes --system=no --high-priority=yes --realtime=yes --log-level=notice --log-target="file:$dir/pulse.log" \
        -L module-native-protocol-unix
    wait_until 10 answers || { echo "sound-server: the daemon did not come up (see $dir/pulse.log)" >&2; return 1; }
}

stop_daemon() {
    kill_keepers
    if daemon_pid >/dev/null; then
        pulseaudio --kill 2>/dev/null || true
        wait_until 5 bash -c "! [[ -e '$dir/pulse/pid' ]]" || kill_daemon
    fi
    rm -f "$dir/pulse/native"
}

tone_file() {  # hz seconds gain
    local file="$dir/tone-$1-$2-$3.wav"
    [[ -f $file ]] || sox -q -n -r 48000 -c 2 -b 16 "$file" synth "$2" sine "$1" gain "$3"
    echo "$file"
}

play_file() {  # sink file
    # A generous buffer: a player that underruns leaves gaps that look like ours.
    paplay --device="$1" --latency-msec=200 "$2"
}

case $command in
    start)
        stop_daemon
        start_daemon
        create_devices
        ;;
    stop) stop_daemon ;;
    ensure)
        start_daemon
        create_devices
        ;;
    restart)
        kill_daemon
        start_daemon
        create_devices
        ;;
    kill) kill_daemon ;;
    status) answers ;;
    strict)
        [[ $# -ge 1 ]] || usage
        [[ -f $dir/strict-cookie ]] || head -c 256 /dev/urandom >"$dir/strict-cookie"
        pactl load-module module-native-protocol-tcp port="$1" listen=127.0.0.1 auth-anonymous=0 \
            auth-cookie-enabled=1 auth-cookie="$dir/strict-cookie" >/dev/null
        ;;
    tone)
        [[ $# -ge 3 ]] || usage
        play_file "$1" "$(tone_file "$2" "$3" "${4:--12}")"
        ;;
    play)
        [[ $# -ge 2 ]] || usage
        play_file "$1" "$2"
        ;;
    set-default-source)
        [[ $# -ge 1 ]] || usage
        pactl set-default-source "$1"
        ;;
    set-default-sink)
        [[ $# -ge 1 ]] || usage
        pactl set-default-sink "$1"
        ;;
    unload)
        [[ $# -ge 1 ]] || usage
        module=$( { pactl list sinks; pactl list sources; } | awk -v name="$1" '
            $1 == "Name:" { current = $2 }
            $1 == "Owner" && $2 == "Module:" && current == name { print $3; exit }')
        [[ -n $module ]] || { echo "sound-server: no device named $1" >&2; exit 1; }
        pactl unload-module "$module"
        ;;
    *) usage ;;
esac
