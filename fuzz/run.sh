#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a while on a copy of its seed corpus (the committed corpus is left
# as it is). Prints per target the executions and whether it crashed; exits non-zero if any target crashed.
#   fuzz/run.sh            60 s per target (FUZZ_SECONDS to change)
#   fuzz/run.sh --smoke    5 s per target
#   fuzz/run.sh --build-only   the targets built, none run
#   fuzz/run.sh NAME...    only those targets (e.g. http1 beacon)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="${FUZZ_BUILD:-$repo/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
compiler="${FUZZ_CXX:-clang++-16}"
build_only=0

targets=()
for arg in "$@"; do
    case "$arg" in
    --smoke) seconds=5 ;;
    --build-only) build_only=1 ;;
    -h | --help)
        sed -n '2,8p' "$0"
        exit 0
        ;;
    *) targets+=("$arg") ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$here"/fuzz_*.cpp; do
        name="$(basename "$source" .cpp)"
        targets+=("${name#fuzz_}")
    done
fi

echo "== building the fuzz targets in $build"
mkdir -p "$build"
if ! { cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" &&
    cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"; } >"$build/build.log" 2>&1; then
    tail -40 "$build/build.log"
    echo "fuzz build failed (whole log: $build/build.log)" >&2
    exit 2
fi
if [ "$build_only" -eq 1 ]; then exit 0; fi

if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

work="$(mktemp -d)"
failed=0
printf '%-20s %8s %12s  %s\n' target seconds executions result
for name in "${targets[@]}"; do
    dir="$work/$name"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    if [ -d "$here/corpus/$name" ]; then cp -r "$here/corpus/$name/." "$dir/corpus/"; fi
    log="$dir/log.txt"
    status=0
    "$build/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -print_funcs=0 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$log" 2>&1 || status=$?
    executions="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)"
    artifacts="$(ls "$dir/artifacts" 2>/dev/null | tr '\n' ' ')"
    if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
        failed=1
        saved="$build/findings/$name"
        mkdir -p "$saved"
        cp "$log" "$saved/" && cp -r "$dir/artifacts/." "$saved/" 2>/dev/null || true
        reason="$(grep -m1 -E 'PROPERTY FAILED|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" || true)"
        printf '%-20s %8s %12s  %s\n' "$name" "$seconds" "${executions:-?}" "CRASH (exit $status): $reason"
        echo "    input and log kept in $saved"
    else
        printf '%-20s %8s %12s  %s\n' "$name" "$seconds" "${executions:-?}" "no crash"
    fi
done
rm -rf "$work"
exit "$failed"
