#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds, and runs every test: the unit
# tests, the end-to-end tests against PulseAudio and against PipeWire, the unit
# tests under ASan+UBSan and under TSan, and the end-to-end tests under TSan
# (on both servers). Prints how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}  # JOBS: fewer on a shared machine
timings=()

phase() {  # name, command...
    local name=$1 began=$SECONDS
    shift
    echo "=== $name"
    "$@"
    timings+=("$(printf '%-28s %4d s' "$name" $((SECONDS - began)))")
}

run_tests() {  # build-dir, ctest arguments...
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

build() {  # build-dir, cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
}

# A TSan report in any process fails the run, also one in a program whose exit
# status a test does not look at: every report goes to a file of its own.
tsan_end_to_end() {
    local reports=$PWD/build-thread/tsan-reports
    rm -rf "$reports"
    mkdir -p "$reports"
    local status=0
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp log_path=$reports/report" \
        run_tests build-thread -L e2e || status=$?
    if compgen -G "$reports/report.*" >/dev/null; then
        cat "$reports"/report.*
        echo "test.sh: ThreadSanitizer reports in the end-to-end tests (above)" >&2
        return 1
    fi
    return "$status"
}

phase "install dependencies" scripts/install-deps.sh
phase "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "unit tests" run_tests build -L unit
phase "end-to-end on PulseAudio" run_tests build -L pulseaudio
phase "end-to-end on PipeWire" run_tests build -L pipewire
for sanitizer in address thread; do
    phase "build ($sanitizer)" build "build-$sanitizer" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=$sanitizer -DBUILD_BENCHMARKS=OFF
    phase "unit tests ($sanitizer)" run_tests "build-$sanitizer" -L unit
done
phase "end-to-end (thread)" tsan_end_to_end

printf '%s\n' "${timings[@]}"
