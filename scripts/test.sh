#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds, and runs every test: the unit
# tests, the end-to-end tests against PulseAudio and against PipeWire, then the
# unit and the end-to-end tests (on both servers) under ASan+UBSan and under
# TSan; then the static checks, and each fuzz target's corpus and 20 s of
# fuzzing. Prints how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}  # JOBS: fewer on a shared machine
timings=()
retried=()
current_phase=
# The phases' times and every test that passed only on its second try, also
# when a phase fails.
summary() {
    printf '%s\n' "${timings[@]}"
    if ((${#retried[@]})); then
        echo "Passed only on their second try:"
        printf '  %s\n' "${retried[@]}"
    fi
}
trap summary EXIT

phase() {  # name, command...
    local name=$1 began=$SECONDS
    current_phase=$name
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

# A real sound server now and then glitches a test's own players (a late
# start, an underrun); an end-to-end test that fails gets one more try, and
# fails the run when that fails too. One that passes on it is named at the end.
run_end_to_end() {  # build-dir, ctest arguments...
    local log status=0 test
    log=$(mktemp)
    run_tests "$@" --repeat until-pass:2 | tee "$log" || status=$?
    while read -r test; do
        retried+=("$test ($current_phase)")
    done < <(passed_on_retry "$log")
    rm -f "$log"
    return "$status"
}

passed_on_retry() {  # ctest log: the tests with a failed and a passed run in it
    awk 'match($0, /Test +#[0-9]+: [^ ]+/) {
            test = substr($0, RSTART, RLENGTH)
            sub(/^Test +#[0-9]+: /, "", test)
            if ($0 ~ / Passed +[0-9.]+ sec$/) passed[test] = 1
            else failed[test] = 1
        }
        END { for (test in failed) if (test in passed) print test }' "$1"
}

build() {  # build-dir, cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
}

# The end-to-end tests in a sanitizer's build. A report in any process fails
# the run, also one in a program whose exit status a test does not look at:
# every report goes to a file of its own.
sanitized_end_to_end() {  # sanitizer
    local reports=$PWD/build-$1/sanitizer-reports
    rm -rf "$reports"
    mkdir -p "$reports"
    local log="log_path=$reports/report" status=0
    ASAN_OPTIONS=$log UBSAN_OPTIONS=$log TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp $log" \
        run_end_to_end "build-$1" -L e2e || status=$?
    if compgen -G "$reports/report.*" >/dev/null; then
        cat "$reports"/report.*
        echo "test.sh: sanitizer reports in the end-to-end tests (above)" >&2
        return 1
    fi
    return "$status"
}

phase "install dependencies" scripts/install-deps.sh
phase "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "unit tests" run_tests build -L unit
phase "end-to-end on PulseAudio" run_end_to_end build -L pulseaudio
phase "end-to-end on PipeWire" run_end_to_end build -L pipewire
phase "script tests" run_tests build -L script
for sanitizer in address thread; do
    phase "build ($sanitizer)" build "build-$sanitizer" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=$sanitizer -DBUILD_BENCHMARKS=OFF
    phase "unit tests ($sanitizer)" run_tests "build-$sanitizer" -L unit
done
for sanitizer in address thread; do
    phase "end-to-end ($sanitizer)" sanitized_end_to_end "$sanitizer"
done
phase "static checks" scripts/lint.sh
phase "fuzzing" scripts/fuzz.sh 20
