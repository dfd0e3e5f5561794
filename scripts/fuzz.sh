#!/usr/bin/env bash
# Fuzzes for SECONDS (default 60) the intake filter and the reply layout,
# then, a third of that each, the files users hand the tool: the lab's table
# reader and the status reader. A finding fails the run; its input is left
# in build/fuzz/findings/ and belongs in the target's seeds in tests/fuzz/
# once fixed, so that every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-60}

need_packages clang libclang-rt-14-dev cmake make
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTATION_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build/fuzz --target fuzz_intake fuzz_table fuzz_status -j"$(build_jobs)" >/dev/null

# fuzz TARGET SECONDS SEEDS: one target, its finding said.
fuzz() {
    local target=$1 time=$2 seeds=$3 status=0
    mkdir -p "build/fuzz/corpus-$target" build/fuzz/findings
    "build/fuzz/tests/fuzz/$target" -max_total_time="$time" -max_len=65541 -timeout=10 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/findings/ "build/fuzz/corpus-$target" "$seeds" >"build/fuzz/$target.log" 2>&1 ||
        status=$?
    grep -E '^(#[0-9]+ *DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb)' "build/fuzz/$target.log" || true
    if [ "$status" -ne 0 ]; then
        tail -40 "build/fuzz/$target.log"
        echo "FAIL: $target found an input that breaks it: $(ls build/fuzz/findings/)"
        echo "      fix it, then add the input to $seeds"
        exit 1
    fi
    echo "fuzzing $target: no finding in $time s"
}
fuzz fuzz_intake "$seconds" tests/fuzz/seeds
fuzz fuzz_table $((seconds / 3 > 0 ? seconds / 3 : 1)) tests/fuzz/table_seeds
fuzz fuzz_status $((seconds / 3 > 0 ? seconds / 3 : 1)) tests/fuzz/status_seeds
