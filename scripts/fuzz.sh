#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*Fuzzer.cpp) with clang in build-fuzz/,
# replays each target's seed corpus (fuzz/corpus/<target>/), then fuzzes each
# target for SECONDS (0: replay only). A crash, a failed check, a leak or a
# hang fails the script; the input that caused it is saved as shown.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default 20 s, every target)
#
# Environment: FUZZ_JOBS targets fuzzed at once (default: half the cores);
# FUZZ_WORK a folder that keeps the grown corpora and the findings between
# runs (default: a fresh temporary one, removed unless something was found).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
    for binary in build-fuzz/bin/*Fuzzer; do targets+=("$(basename "$binary")"); done
fi

work=${FUZZ_WORK:-$(mktemp -d /tmp/sonigrab-fuzz.XXXXXX)}
mkdir -p "$work"
jobs=${FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

# One target: the replay, then the bounded run. Prints one summary line.
fuzz_target() {  # target seconds work
    local target=$1 seconds=$2 work=$3
    local binary=build-fuzz/bin/$target corpus=fuzz/corpus/$target log=$work/$target.log
    mkdir -p "$work/$target" "$work/findings"
    if [[ ! -d $corpus ]]; then
        echo "$target: no seed corpus in $corpus; fuzzing from nothing" >&2
        corpus=$work/$target
    fi
    local options=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/$target-")
    if ! "$binary" "${options[@]}" -runs=0 "$corpus" >"$log" 2>&1; then
        echo "$target: FAILED replaying $corpus (log: $log)"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|Test unit written)' "$log" | head -n 5 | sed 's/^/    /'
        return 1
    fi
    local corpora=("$work/$target")
    [[ $corpus == "$work/$target" ]] || corpora+=("$corpus")
    if ((seconds > 0)) && ! "$binary" "${options[@]}" -max_total_time="$seconds" "${corpora[@]}" \
        >>"$log" 2>&1; then
        echo "$target: FAILED after fuzzing (log: $log)"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|Test unit written)' "$log" | head -n 5 | sed 's/^/    /'
        return 1
    fi
    local runs cov ft corpus_size
    runs=$(awk '/stat::number_of_executed_units/ {n = $2} END {print n + 0}' "$log")
    read -r cov ft corpus_size < <(awk '/(DONE|INITED) / {
        for (i = 1; i < NF; ++i) { if ($i == "cov:") c = $(i+1); if ($i == "ft:") f = $(i+1); if ($i == "corp:") p = $(i+1) }
    } END {print c + 0, f + 0, p}' "$log")
    printf '%-32s ok  %10s runs  cov %6s  ft %6s  corpus %s\n' "$target" "$runs" "$cov" "$ft" "$corpus_size"
}
export -f fuzz_target

echo "Fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at a time (work: $work)"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_target "$@"' _ {} "$seconds" "$work" || status=1
if ((status == 0)) && [[ -z ${FUZZ_WORK:-} ]]; then
    rm -rf "$work"
fi
exit "$status"
