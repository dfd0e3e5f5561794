#!/usr/bin/env bash
# Measures the answers to time requests: the offset that chronyd -Q (a
# strict client) measures against the lab, and the delay and offset that a
# client works out from an answer's four stamps, beside chronyd serving the
# same wire from the same address (one after the other, the same client);
# then the same client's answers while one address floods the lab at 2000
# requests a second; how many answers a second each gives to a burst of 32
# clients' start-up requests; and the Windows build's lab of one under Wine.
# Both servers read the one system clock, so the true offset is zero: what
# is measured is the error of the stamps. Prints the figures and writes
# them to bench/TIME.md.
# Needs root, wine and the MinGW compiler; takes about four minutes.
#   sudo bash bench/time.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || { echo "The benchmark makes network namespaces: run it as root." >&2; exit 1; }
need_packages python3 g++-mingw-w64-x86-64-posix wine wine64
want_packages_unstarted chrony
. bench/lib.sh
bench_up
PROBE=$PWD/tests/wire/ntp_probe.py
# chronyd -Q asks from 10.1.1.101, the flood from .102, the probe from .103
# and, during the flood, from .104: each within its own rate.
for host in 101 102 103 104; do ip -n "$INS" addr add "10.1.1.$host/24" dev "$INS_IF"; done
# The burst: 32 clients, .110 to .141, 16 requests each, within each one's burst.
BURST_SOURCES=$(seq -s, -f '10.1.1.%g' 110 141)
for host in $(seq 110 141); do ip -n "$INS" addr add "10.1.1.$host/24" dev "$INS_IF"; done
RUNS=${BENCH_TIME_RUNS:-10}

# chronyd_offsets: the offset chronyd -Q measures, RUNS times, one a line (µs).
chronyd_offsets() {
    local run
    for run in $(seq 1 "$RUNS"); do
        ip netns exec "$INS" timeout 30 chronyd -Q -t 20 -f /dev/null "server 10.1.1.100 iburst maxsamples 4" 2>&1 |
            sed -n 's/.*System clock wrong by \([-0-9.]*\) seconds.*/\1/p' | awk '{ printf "%.1f\n", $1 * 1e6 }'
    done
}
# abs_p50: the median of the absolute values on standard input.
abs_p50() { awk '{ print ($1 < 0 ? -$1 : $1) }' | p50_max; }
# probe SOURCE: the probe's line for 15 requests 0.25 s apart from SOURCE,
# within a client's start-up burst.
probe() { ip netns exec "$INS" python3 "$PROBE" ask 10.1.1.100 --source "$1" --count 15 --every 0.25; }
field() { sed -n "s/.*$1=\([-0-9.]*\).*/\1/p"; }

measure() {
    local who=$1 offsets line
    offsets=$(chronyd_offsets)
    [ -n "$offsets" ] || { echo "chronyd -Q took no answer from $who" >&2; exit 1; }
    read -r p50 max n < <(abs_p50 <<<"$offsets")
    line=$(probe 10.1.1.103)
    burst=$(ip netns exec "$INS" python3 "$PROBE" burst 10.1.1.100 --sources "$BURST_SOURCES" --count 16)
    say "| $who | $p50 µs ($n runs, largest $max µs) | $(field median_delay_ms <<<"$line") ms | $(field median_offset_us <<<"$line") µs | $(field per_second <<<"$burst") ($(field answered <<<"$burst") of $(field sent <<<"$burst")) |"
}

echo "== the lab, then chronyd, answering at 10.1.1.100"
printf '00:01:E6:02:E4:51 10.1.1.101 instr1\n' >"$HOSTS_TMP/table"
ip netns exec "$STN" "$B/station" --instruments "$HOSTS_TMP/table" >"$HOSTS_TMP/station.out" 2>&1 &
STATION_PID=$!
HOSTS_PIDS+=("$STATION_PID")
wait_port67
sleep 1
say "# The answers to time requests"
say ""
say "Measured on $(date -u +%Y-%m-%d) by \`bench/time.sh\`, on a veth pair between two network namespaces; $(nproc) cores."
say "Both servers read the one system clock: the true offset is zero."
say ""
say "| server | chronyd -Q's offset, median of its absolute value | client's delay, median | client's offset, median | answers a second to a burst (answered of sent) |"
say "| --- | --- | --- | --- | --- |"
measure "the lab"

# What a flood from one address costs another instrument.
ip netns exec "$INS" python3 "$PROBE" flood 10.1.1.100 --source 10.1.1.102 --rate 2000 --seconds 12 \
    >"$HOSTS_TMP/flood.out" &
FLOODER=$!
sleep 0.5
DURING=$(probe 10.1.1.104)
wait "$FLOODER"
kill "$STATION_PID"
wait "$STATION_PID" 2>/dev/null || true
forget_pid "$STATION_PID"

chronyd_serving
CHRONYD=$CHRONYD_PID
sleep 2
measure "chronyd (local stratum 10)"
kill "$CHRONYD"
wait "$CHRONYD" 2>/dev/null || true
forget_pid "$CHRONYD"

# The Windows build, a lab of one under Wine, with a prefix and a server of
# its own in the station's namespace.
echo "== the Windows build under Wine"
cmake -S . -B build/bench-windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench-windows --target station -j"$(build_jobs)" >/dev/null
export WINEPREFIX=$HOSTS_TMP/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
HOSTS_ON_EXIT+=('ip netns exec "$STN" wineserver -k')
ip netns exec "$STN" wineboot -i >/dev/null 2>&1
ip netns exec "$STN" wine "$PWD/build/bench-windows/station.exe" --lab-of-one >"$HOSTS_TMP/wine.out" 2>&1 &
STATION_PID=$!
HOSTS_PIDS+=("$STATION_PID")
wait_port67
sleep 2
measure "the lab under $(wine --version)"
kill "$STATION_PID"
wait "$STATION_PID" 2>/dev/null || true
forget_pid "$STATION_PID"

say ""
say "While 10.1.1.102 floods the lab at 2000 requests a second ($(cat "$HOSTS_TMP/flood.out")), 10.1.1.104 asking every"
say "0.25 s: $DURING."
say ""
say "Goals: the median |offset| chronyd -Q measures at most twice chronyd's own, and at most 0.5 ms under Wine; the median"
say "answer within 0.5 ms of its request."
cp "$OUT" bench/TIME.md
