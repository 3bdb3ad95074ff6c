#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds, and runs every test: the unit
# and end-to-end tests, then the unit tests under ASan+UBSan and under TSan;
# then the static checks, and each fuzz target's corpus and 20 s of fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/install-deps.sh"

jobs=$(nproc)
run_tests() {  # build-dir, ctest arguments...
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_tests build

for sanitizer in address thread; do
    cmake -S . -B "build-$sanitizer" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=$sanitizer \
        -DBUILD_BENCHMARKS=OFF
    cmake --build "build-$sanitizer" -j "$jobs"
    run_tests "build-$sanitizer" -L unit
done

scripts/lint.sh
scripts/fuzz.sh 20
