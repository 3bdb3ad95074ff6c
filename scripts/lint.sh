#!/usr/bin/env bash
# Static checks over our own sources (platform, sonigrab, hearkey, commandline, tests,
# bench, fuzz): the layout of .clang-format (clang-format) and the checks of
# .clang-tidy (clang-tidy, from the compile commands of a clang configuration
# in build-lint/). Prints each finding once and fails when there is any.
#
#   scripts/lint.sh [FILE...]        check everything, or only FILEs
#   scripts/lint.sh --fix [FILE...]  reformat in place (clang-tidy findings are fixed by hand)
#
# Environment: LINT_JOBS parallel clang-tidy runs (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

fix=0
if [[ ${1:-} == --fix ]]; then
    fix=1
    shift
fi

readonly FOLDERS='^(platform|sonigrab|hearkey|commandline|tests|bench|fuzz)/'
if (($# > 0)); then
    files=("$@")
else
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' | grep -E "$FOLDERS")
fi

if ((fix)); then
    clang-format-14 -i "${files[@]}"
    exit 0
fi

status=0
echo "clang-format: ${#files[@]} files"
if ! format=$(clang-format-14 --dry-run -Werror "${files[@]}" 2>&1); then
    grep -E ': (error|warning):' <<<"$format" | sed "s|^$PWD/||" || true
    echo "clang-format: the files above need formatting (scripts/lint.sh --fix)"
    status=1
fi

# clang reads the code as the compiler of the fuzz build does; every source,
# the fuzz targets included, has a compile command there. Only configured, never built.
mkdir -p build-lint
cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_FUZZERS=ON \
    >build-lint/configure.log 2>&1 || { cat build-lint/configure.log; exit 1; }
units=()
for file in "${files[@]}"; do
    [[ $file == *.cpp ]] && units+=("$file")
done
echo "clang-tidy: ${#units[@]} translation units"
output=$(mktemp -d /tmp/sonigrab-lint.XXXXXX)
trap 'rm -rf "$output"' EXIT
# Headers are checked through the sources that include them; a finding in a
# header shows up once per source, hence the sort -u.
printf '%s\n' "${units[@]}" | xargs -P "${LINT_JOBS:-$(nproc)}" -I{} \
    sh -c 'clang-tidy-14 -p build-lint --quiet "$1" >"$2/$(echo "$1" | tr / _).log" 2>&1 || true' _ {} "$output"
findings=$(cat "$output"/*.log 2>/dev/null | grep -E ': (warning|error): ' | sed "s|^$PWD/||" | sort -u || true)
if [[ -n $findings ]]; then
    echo "$findings"
    echo "clang-tidy: $(wc -l <<<"$findings") findings"
    status=1
fi

echo "lint: $( ((status == 0)) && echo clean || echo FAILED ) in $((SECONDS - started)) s"
exit "$status"
