#!/usr/bin/env bash
# A private sound server for the end-to-end tests, under DIR as its
# XDG_RUNTIME_DIR (socket DIR/pulse/native, logs DIR/*.log). SOUND_SERVER picks
# the server: pulseaudio (the default) or pipewire (pipewire, wireplumber and
# pipewire-pulse, headless); without it, the one last started in DIR.
#
#   sound-server.sh start DIR                  start it (stopping a daemon left in DIR) and wait until ready
#   sound-server.sh stop DIR                   stop the daemon and its keepers
#   sound-server.sh ensure DIR                 start it if it is down; recreate missing devices, keepers
#                                              and the defaults (what a test that changed things calls)
#   sound-server.sh restart DIR                kill the daemon if it runs, then start
#   sound-server.sh kill DIR                   kill the daemon at once (a server failure)
#   sound-server.sh tone DIR SINK HZ SECONDS [GAIN_DB]   play a sine (default -12 dBFS) into SINK, waits
#   sound-server.sh play DIR SINK FILE         play a sound file into SINK, waits
#   sound-server.sh set-default-source DIR SOURCE        returns once the server reports it as the default
#   sound-server.sh set-default-sink DIR SINK            returns once the server reports it as the default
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
#
# pipewire-pulse checks no cookie and refuses nobody, so on PipeWire "strict"
# listens with a stand-in that answers every client's first request as
# PulseAudio answers a wrong cookie ("Access denied").
#
# PipeWire runs every graph cycle at 1024 frames (21.3 ms at 48 kHz) instead of
# the 256 its 10 ms clients ask for: its null sinks are driven by a timer, and a
# loaded machine makes a short cycle miss its deadline, which every recorder of
# the sink then hears as a gap of one cycle. Measured on 8 cores at a load
# average of 10-13 (other builds and tests running), each line ten 3 s tones
# from "tone" into the speakers, a parec --latency-msec=10 on speakers.monitor
# and sonigrab --source system beside it, discontinuities per tone:
#   cycle 256, daemons real-time (module-rt, FIFO 88):  0-6, both recorders alike
#   cycle 256, daemons without real-time scheduling:    0-4, both alike (2-14 at load 14-22)
#   cycle 1024, either way:                             none in either recorder
# At 512 a few remained without real-time scheduling at load 22; a cycle of
# 2048 (42.7 ms) is longer than the 25 ms between deliveries that the capture
# of system audio promises. Under a forced cycle every client, the keepers too,
# runs at it whatever latency it asks for. The cycle adds to what a player and
# the server take (a burst reaches a recorder in about 43 ms, against 4 ms on
# PulseAudio): tests that time audio compare with a reference recorder of the
# same device in the same run.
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

flavour=${SOUND_SERVER:-$(cat "$dir/flavour" 2>/dev/null || echo pulseaudio)}
case $flavour in
    pulseaudio | pipewire) ;;
    *)
        echo "sound-server: SOUND_SERVER is pulseaudio or pipewire, not '$flavour'" >&2
        exit 64
        ;;
esac

export XDG_RUNTIME_DIR=$dir
# Our own server only: nothing from the caller's environment or config.
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
export PULSE_CLIENTCONFIG=/dev/null
export HOME=$dir
export PIPEWIRE_RUNTIME_DIR=$dir
export XDG_CONFIG_HOME=$dir/config
export XDG_STATE_HOME=$dir/state

wait_until() {  # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

live_pid() {  # pid file
    local pid
    pid=$(cat "$1" 2>/dev/null) || return 1
    [[ -n $pid && -r /proc/$pid/stat ]] || return 1
    # A zombie still answers kill -0; only a live process counts.
    local state
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
    [[ $state != Z && $state != X ]] || return 1
    echo "$pid"
}

gone() {  # pid
    ! [[ -d /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]
}

end_process() {  # pid-file signal: signals the process it names, and KILL after 2 s
    local pid
    if pid=$(live_pid "$1"); then
        kill "-$2" "$pid" 2>/dev/null || true
        if ! wait_until 2 gone "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
            wait_until 3 gone "$pid" || true
        fi
    fi
    rm -f "$1"
}

answers() { timeout 2 pactl info >/dev/null 2>&1; }

has_sink() { pactl list short sinks | awk '{print $2}' | grep -qx "$1"; }
has_source() { pactl list short sources | awk '{print $2}' | grep -qx "$1"; }

keeper_streams() {  # one line per keeper: the index of the sink it plays into, the sink it is for, its pid
    pactl list sink-inputs 2>/dev/null | awk '
        function flush() { if (name ~ /^"keeper-/) print sink, substr(name, 9, length(name) - 9), pid }
        /^Sink Input #/ { flush(); sink = name = pid = "" }
        $1 == "Sink:" { sink = $2 }
        $1 == "media.name" { name = $3 }
        $1 == "application.process.id" { pid = $3; gsub(/"/, "", pid) }
        END { flush() }'
}

sink_index() { pactl list short sinks | awk -v name="$1" '$2 == name { print $1 }'; }

keeper_running() {  # sink
    local index
    index=$(sink_index "$1")
    [[ -n $index ]] && keeper_streams | awk -v want="$index" -v sink="$1" '$1 == want && $2 == sink { found = 1 } END { exit !found }'
}

end_moved_keepers() {
    # A removed sink's players move to another sink: its keeper would play
    # there, and the sink made again would get none.
    local index sink pid
    while read -r index sink pid; do
        [[ $index == "$(sink_index "$sink")" || -z $pid ]] || kill "$pid" 2>/dev/null || true
    done < <(keeper_streams)
}

start_keeper() {  # sink
    # Zeros at the pace the server asks for them. The speakers' keeper asks for
    # 10 ms (the sink then renders 2.5 ms blocks), the system-audio capture's
    # pace; the microphone feeds' keepers ask for 40 ms, which keeps their blocks
    # short (10 ms) without handing a recorder hundreds of pieces a second, more
    # like a real microphone.
    local latency=40
    [[ $1 == speakers ]] && latency=10
    setsid pacat --playback --device="$1" --stream-name="keeper-$1" --client-name=sound-server-keeper \
        --latency-msec="$latency" --raw --format=s16le --rate=48000 --channels=2 </dev/zero \
        >>"$dir/keepers.log" 2>&1 &
    echo $! >>"$dir/keepers.pids"
}

owner_module() {  # device: the index of the module that owns the sink or source
    { pactl list sinks; pactl list sources; } | awk -v name="$1" '
        $1 == "Name:" { current = $2 }
        $1 == "Owner" && $2 == "Module:" && current == name { print $3; exit }'
}

null_sink() {  # name properties [arguments...]: loads it when missing; true when it did
    has_sink "$1" && return 1
    pactl load-module module-null-sink sink_name="$1" "sink_properties=$2" "${@:3}" >/dev/null
}

remap_source() {  # name master form-factor description
    # PipeWire keeps a remap whose master went away and links it elsewhere (to
    # the default sink's monitor): a new master needs a new remap.
    local module
    module=$(owner_module "$1")
    [[ -z $module ]] || pactl unload-module "$module"
    pactl load-module module-remap-source master="$2" source_name="$1" \
        "source_properties=\"device.description='$4' device.form_factor=$3 device.vendor.name='Test Audio Devices'\"" \
        >/dev/null
}

default_is() {  # source|sink name
    [[ $(pactl "get-default-$1" 2>/dev/null) == "$2" ]]
}

try_default() {  # source|sink name
    pactl "set-default-$1" "$2" >/dev/null 2>&1 && default_is "$1" "$2"
}

set_default() {  # source|sink name
    # PipeWire takes a new device as the default only a moment after it
    # appears: ask until the server reports it.
    wait_until 5 try_default "$1" "$2" && return 0
    pactl "set-default-$1" "$2" || return 1
    echo "sound-server: the default $1 stays $(pactl "get-default-$1")" >&2
    return 1
}

create_devices() {
    end_strict
    null_sink speakers device.description=Speakers rate=48000 || true
    if null_sink micfeed device.description=Microphone-feed || ! has_source builtin_mic; then
        remap_source builtin_mic micfeed.monitor internal "Built-in Microphone"
    fi
    if null_sink micfeed2 device.description=Second-microphone-feed || ! has_source builtin_mic2; then
        remap_source builtin_mic2 micfeed2.monitor webcam "USB Camera Microphone"
    fi
    set_default sink speakers
    set_default source builtin_mic
    end_moved_keepers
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

# PulseAudio: one daemon with its own pid file.

pulseaudio_start() {
    mkdir -p "$dir/pulse"
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n --resample-method=soxr-vhq \
        --use-pid-file=yes --system=no --high-priority=yes --realtime=yes --log-level=notice --log-target="file:$dir/pulse.log" \
        -L module-native-protocol-unix
    wait_until 10 answers || { echo "sound-server: the daemon did not come up (see $dir/pulse.log)" >&2; return 1; }
}

pulseaudio_kill() { end_process "$dir/pulse/pid" KILL; }

pulseaudio_stop() {
    if live_pid "$dir/pulse/pid" >/dev/null; then
        pulseaudio --kill 2>/dev/null || true
        wait_until 5 bash -c "! [[ -e '$dir/pulse/pid' ]]" || pulseaudio_kill
    fi
}

pulseaudio_strict() {  # port
    [[ -f $dir/strict-cookie ]] || head -c 256 /dev/urandom >"$dir/strict-cookie"
    pactl load-module module-native-protocol-tcp port="$1" listen=127.0.0.1 auth-anonymous=0 \
        auth-cookie-enabled=1 auth-cookie="$dir/strict-cookie" >/dev/null
}

# PipeWire: three daemons in this order; without WirePlumber nothing links a
# stream to a device.

readonly PIPEWIRE_DAEMONS=(pipewire wireplumber pipewire-pulse)
# Every graph cycle, in frames at 48 kHz: see the header.
readonly PIPEWIRE_QUANTUM=1024

pipewire_config() {
    # WirePlumber stops at start-up without a session bus unless everything
    # that would use one is off; there are no sound cards anyway.
    mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
    printf '%s\n' 'alsa_monitor.enabled = false' 'alsa_monitor.properties["alsa.reserve"] = false' \
        'default_access.properties["enable-flatpak-portal"] = false' 'v4l2_monitor.enabled = false' \
        'libcamera_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-headless.lua"
    echo 'bluez_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/51-headless.lua"
}

has_default_metadata() { timeout 2 pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'; }

pipewire_start() {
    pipewire_config
    # WirePlumber remembers defaults and volumes: every start begins afresh.
    rm -rf "$XDG_STATE_HOME"
    mkdir -p "$dir/pipewire" "$XDG_STATE_HOME"
    local daemon
    for daemon in "${PIPEWIRE_DAEMONS[@]}"; do
        setsid "$daemon" >>"$dir/$daemon.log" 2>&1 </dev/null &
        echo $! >"$dir/pipewire/$daemon.pid"
        if [[ $daemon == pipewire ]] && ! wait_until 10 test -S "$dir/pipewire-0"; then
            echo "sound-server: pipewire did not come up (see $dir/pipewire.log)" >&2
            return 1
        fi
    done
    wait_until 10 answers || { echo "sound-server: pipewire-pulse did not come up (see $dir/pipewire-pulse.log)" >&2; return 1; }
    wait_until 10 has_default_metadata || { echo "sound-server: wireplumber did not come up (see $dir/wireplumber.log)" >&2; return 1; }
    pw-metadata -n settings 0 clock.force-quantum "$PIPEWIRE_QUANTUM" >/dev/null
}

pipewire_end() {  # signal
    local index
    for ((index = ${#PIPEWIRE_DAEMONS[@]} - 1; index >= 0; --index)); do
        end_process "$dir/pipewire/${PIPEWIRE_DAEMONS[index]}.pid" "$1"
    done
    rm -f "$dir/pipewire-0" "$dir/pipewire-0.lock"
}

pipewire_kill() { pipewire_end KILL; }
pipewire_stop() { pipewire_end TERM; }

pipewire_strict() {  # port
    # What PulseAudio answers to a client's first request (its authentication,
    # tag 0) with a wrong cookie: a packet on channel -1 holding command ERROR,
    # tag 0, PA_ERR_ACCESS.
    printf '\0\0\0\017\377\377\377\377\0\0\0\0\0\0\0\0\0\0\0\0L\0\0\0\0L\0\0\0\0L\0\0\0\001' >"$dir/strict-refusal"
    end_process "$dir/strict.pid" TERM
    setsid socat "TCP-LISTEN:$1,bind=127.0.0.1,reuseaddr,fork" \
        "SYSTEM:head -c 20 >/dev/null; cat '$dir/strict-refusal'; sleep 1" >>"$dir/strict.log" 2>&1 </dev/null &
    echo $! >"$dir/strict.pid"
    wait_until 5 listens "$1" || { echo "sound-server: nothing listens on port $1" >&2; return 1; }
}

listens() {  # port
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Either server.

start_daemon() {
    answers && return 0
    kill_daemon
    echo "$flavour" >"$dir/flavour"
    "${flavour}_start"
}

end_strict() {
    end_process "$dir/strict.pid" TERM
    local module
    for module in $(pactl list short modules | awk '$2 == "module-native-protocol-tcp" {print $1}'); do
        pactl unload-module "$module"
    done
}

# The server last started in the directory, whichever SOUND_SERVER says now
# (pipewire-pulse writes a PulseAudio pid file too).
started_flavour() { cat "$dir/flavour" 2>/dev/null || echo pulseaudio; }

kill_daemon() {
    kill_keepers
    end_process "$dir/strict.pid" KILL
    "$(started_flavour)_kill"
    rm -f "$dir/pulse/pid" "$dir/pulse/native"
}

stop_daemon() {
    kill_keepers
    end_process "$dir/strict.pid" TERM
    "$(started_flavour)_stop"
    rm -f "$dir/pulse/pid" "$dir/pulse/native"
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
        "${flavour}_strict" "$1"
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
        set_default source "$1"
        ;;
    set-default-sink)
        [[ $# -ge 1 ]] || usage
        set_default sink "$1"
        ;;
    unload)
        [[ $# -ge 1 ]] || usage
        module=$(owner_module "$1")
        [[ -n $module ]] || { echo "sound-server: no device named $1" >&2; exit 1; }
        pactl unload-module "$module"
        ;;
    *) usage ;;
esac
