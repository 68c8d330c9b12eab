#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz and runs each for a fixed time.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default 20 seconds, every target)
#
# Each target runs on a private copy of its seed corpus (fuzz/corpus/<target>, rewritten from the
# test fixtures by fuzz/make-corpus.sh, plus the seeds that script makes with the built program in
# build-fuzz/seeds/<target>), so the seeds stay clean; up to ZET_FUZZ_JOBS targets
# (default: the number of processors) run at the same time. Inputs that crash, hang (10 s), leak or
# exceed 2 GiB are written to build-fuzz/findings/<target>-<kind>-<hash>; any such finding makes the
# script exit nonzero. Logs: build-fuzz/run/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
case $seconds in '' | *[!0-9]*) echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;; esac
build=build-fuzz

bash scripts/install-deps.sh
cmake -S . -B "$build" -DZET_FUZZ=ON -DZET_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"
bash fuzz/make-corpus.sh "$build/zet_encrypt_tqv" "$build/seeds"

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets <"$build/fuzz/targets.txt"
fi
for t in "${targets[@]}"; do
    [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz.sh: no fuzz target '$t'" >&2; exit 2; }
done

findings=$build/findings
run=$build/run
mkdir -p "$findings"
rm -rf "$run"
mkdir -p "$run"
# The targets that run whole commands write their outputs to a memory file system; what a crashed
# run leaves there goes with this folder.
memory=$(mktemp -d /dev/shm/zet-fuzz-run-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$memory"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its own corpus copy and temporary directory, the findings under their common folder.
run_target() {
    local t=$1 dir=$run/$1
    mkdir -p "$dir/tmp" "$memory/$t"
    cp -r "fuzz/corpus/$t" "$dir/corpus" 2>/dev/null || mkdir -p "$dir/corpus"
    if [ -d "$build/seeds/$t" ]; then cp "$build/seeds/$t"/* "$dir/corpus/"; fi
    TMPDIR=$PWD/$dir/tmp ZET_FUZZ_MEMORY=$memory/$t "$build/fuzz/fuzz_$t" "$dir/corpus" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$t-" >"$run/$t.log" 2>&1
}

jobs_max=${ZET_FUZZ_JOBS:-$(nproc)}
echo "== fuzzing ${#targets[@]} targets for $seconds s each, up to $jobs_max at a time"
declare -A status
running=0
for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs_max" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    (
        rc=0
        run_target "$t" || rc=$?
        echo "$rc" >"$run/$t.status"
    ) &
    running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
    rc=$(cat "$run/$t.status" 2>/dev/null || echo 1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$t.log" | tail -1)
    if [ "$rc" = 0 ]; then
        printf '%-14s ok    %10s executions\n' "$t" "${execs:-?}"
        rm -rf "$run/$t"
    else
        failed=1
        printf '%-14s FAIL  (exit %s) %s executions; log %s\n' "$t" "$rc" "${execs:-?}" "$run/$t.log"
        grep -E 'ERROR|SUMMARY|FINDING|runtime error|Test unit written to' "$run/$t.log" | head -20 | sed 's/^/    /'
    fi
done
if [ "$failed" != 0 ]; then
    echo "fuzz.sh: findings above; inputs in $findings/ (replay: $build/fuzz/fuzz_<target> <input>)"
    exit 1
fi
echo "fuzz.sh: no findings"
