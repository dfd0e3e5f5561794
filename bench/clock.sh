#!/usr/bin/env bash
# Measures the clock the instruments get: for each time message, the moment
# it left (the kernel's stamp, from a capture on the station's side) less
# the whole second it carries, which is how far behind the instrument's
# clock starts. Two single runs and a lab of six asking together, twice:
# 42 messages, for the tool before the messages went on whole seconds and
# for this one, on Linux and as the Windows build under Wine; then a whole
# table of 253 asking at once, half of it with DHCP. Then on a busy PC
# (stress-ng on every core beside the station), against the tool before it
# ran its time's moments ahead of the load: the time messages again, and
# the answers to time requests (chronyd -Q's offset, the delay a client
# works out), idle and loaded. Prints the figures and writes them to
# bench/CLOCK.md.
# Needs root, wine and the MinGW compiler; takes about twenty minutes.
#   sudo bash bench/clock.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || { echo "The benchmark makes network namespaces: run it as root." >&2; exit 1; }

# The last commit whose messages went at whatever point of the second.
BEFORE=${BENCH_CLOCK_BEFORE:-013780172c809f295bb00ade659096f7e6fbecec}
# The last commit whose time's moments queued behind other programs' work.
UNRAISED=${BENCH_CLOCK_UNRAISED:-2fab0dae12ae68830caf1ca0033ad885a85e04cb}

need_packages g++-mingw-w64-x86-64-posix wine wine64 stress-ng python3
want_packages_unstarted chrony
. bench/lib.sh
bench_up capture

# Each build of the tool, before and now, for Linux and Windows.
build_windows() {
    cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$2" --target station -j"$(build_jobs)" >/dev/null
}
# build_at COMMIT NAME: the tool at COMMIT, its tree in $HOSTS_TMP/NAME,
# built for Linux in $HOSTS_TMP/NAME-linux and for Windows in NAME-windows.
build_at() {
    local tree=$HOSTS_TMP/$2
    git worktree add -q --detach "$tree" "$1"
    HOSTS_ON_EXIT+=("git worktree remove --force '$tree'")
    echo "== building the tool at ${1:0:12}, for Linux and Windows"
    cmake -S "$tree" -B "$tree-linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$tree-linux" --target station -j"$(build_jobs)" >/dev/null
    build_windows "$tree" "$tree-windows"
}
build_at "$BEFORE" before
build_at "$UNRAISED" unraised
UNRAISED_TREE=$HOSTS_TMP/unraised
echo "== building the tool now, for Windows"
build_windows . build/bench-windows

# Wine's sockets belong to its wineserver: a prefix and a server of their own
# in the station's namespace.
export WINEPREFIX=$HOSTS_TMP/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
HOSTS_ON_EXIT+=('ip netns exec "$STN" wineserver -k')
ip netns exec "$STN" wineboot -i >/dev/null 2>&1

SIX=$HOSTS_TMP/six
for k in 1 2 3 4 5 6; do printf '02:00:5E:10:00:%02X 10.1.1.%d ins-%02d\n' "$k" $((110 + k)) "$k"; done >"$SIX"
WHOLE=$HOSTS_TMP/whole
full_table "$WHOLE"

# errors_of FILE: each time message of the capture, its error in ms, added to FILE.
errors_of() { awk '$1 == "time" { printf "%.3f\n", ($3 - $4) * 1000 }' "$HOSTS_TMP/capture" >>"$1"; }
sim() { ip netns exec "$INS" "$B/instrument_sim" --interface "$INS_IF" "$@" >"$HOSTS_TMP/instrument.out"; }
# table_arg TABLE RUNNER: TABLE as the tool under RUNNER names it.
table_arg() { if [ "$2" = wine ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi; }

# measure FILE RUNNER TOOL: two single runs and two rounds of the lab of six,
# every message's error into FILE.
measure() {
    local file=$1 runner=$2 tool=$3 _
    : >"$file"
    for _ in 1 2; do
        in_station_background $runner "$tool"
        wait_for_text "$HOSTS_TMP/station.out" "Listening on computer port 67" 30
        start_capture 9
        sim --time-timeout 10
        end_capture
        wait_station 20
        ip -n "$INS" addr flush dev "$INS_IF"
        errors_of "$file"
    done
    in_station_background $runner "$tool" --instruments "$(table_arg "$SIX" "$runner")"
    wait_for_text "$HOSTS_TMP/station.out" "station: serving" 30
    for _ in 1 2; do
        start_capture 9
        sim --table "$SIX" --reply-timeout 3 --time-timeout 10
        end_capture
        ip -n "$INS" addr flush dev "$INS_IF"
        errors_of "$file"
    done
    kill -INT "$STATION_PID"  # Wine hands it to the program as Ctrl-C
    wait_station 10
}

echo "== Linux, before and now"
measure "$HOSTS_TMP/linux-before" "" "$HOSTS_TMP/before-linux/station"
measure "$HOSTS_TMP/linux-now" "" "$B/station"
echo "== the Windows build under Wine, before and now"
measure "$HOSTS_TMP/wine-before" wine "$HOSTS_TMP/before-windows/station.exe"
measure "$HOSTS_TMP/wine-now" wine "$PWD/build/bench-windows/station.exe"

echo "== a whole table at once, half of it with DHCP"
: >"$HOSTS_TMP/whole-now"
in_station_background "$B/station" --instruments "$WHOLE"
wait_for_text "$HOSTS_TMP/station.out" "station: serving" 10
start_capture 12
sim --table "$WHOLE" --dhcp-every 2 --reply-timeout 3 --time-timeout 10
end_capture
kill -INT "$STATION_PID"
wait_station 10
errors_of "$HOSTS_TMP/whole-now"

# ---- On a busy PC: stress-ng keeps every core busy beside the station.
busy() {
    stress-ng --cpu "$(nproc)" --timeout 1200 >/dev/null 2>&1 &
    BUSY=$!
    HOSTS_PIDS+=("$BUSY")
    sleep 1
}
idle_again() {
    kill "$BUSY"
    wait "$BUSY" 2>/dev/null || true
    forget_pid "$BUSY"
}
TOOLS=("linux-unraised::$HOSTS_TMP/unraised-linux/station" "linux-raised::$B/station"
    "wine-unraised:wine:$HOSTS_TMP/unraised-windows/station.exe" "wine-raised:wine:$PWD/build/bench-windows/station.exe")
echo "== the time messages, idle and every core busy, before and now"
for t in "${TOOLS[@]}"; do
    IFS=: read -r name runner tool <<<"$t"
    measure "$HOSTS_TMP/$name-idle" "$runner" "$tool"
    busy
    measure "$HOSTS_TMP/$name-busy" "$runner" "$tool"
    idle_again
done

# The answers: an instrument is a device of its own, whose processor the
# PC's load does not reach, so its clients run ahead of that load (chrt).
PROBE=$PWD/tests/wire/ntp_probe.py
ANSWER_RUNS=${BENCH_CLOCK_ANSWER_RUNS:-5}
# answers NAME: chronyd -Q's offsets (µs) into NAME-offsets, and the
# probe's line for 40 requests 0.25 s apart into NAME-probe.
answers() {
    local run
    : >"$HOSTS_TMP/$1-offsets"
    for run in $(seq 1 "$ANSWER_RUNS"); do
        ip netns exec "$INS" chrt -f 2 timeout 30 chronyd -Q -t 20 -f /dev/null "server 10.1.1.100 iburst maxsamples 4" 2>&1 |
            sed -n 's/.*System clock wrong by \([-0-9.]*\) seconds.*/\1/p' | awk '{ printf "%.1f\n", $1 * 1e6 }' \
            >>"$HOSTS_TMP/$1-offsets"
    done
    ip netns exec "$INS" chrt -f 2 python3 "$PROBE" ask 10.1.1.100 --source 10.1.1.101 --count 40 --every 0.25 \
        >"$HOSTS_TMP/$1-probe"
}
echo "== the answers to time requests, idle and every core busy, before and now"
ip -n "$INS" addr add 10.1.1.101/24 dev "$INS_IF"
for t in "${TOOLS[@]}"; do
    IFS=: read -r name runner tool <<<"$t"
    in_station_background $runner "$tool" --lab-of-one
    wait_for_text "$HOSTS_TMP/station.out" "station: serving" 30
    sleep 1
    answers "$name-idle"
    busy
    answers "$name-busy"
    idle_again
    kill -INT "$STATION_PID"
    wait_station 10
done
ip -n "$INS" addr flush dev "$INS_IF"
exposure() {
    systemd-analyze security --offline=true --no-pager "$1/debian/station.service" 2>/dev/null |
        sed -n 's/.*Overall exposure level for station.service: \([0-9.]*\).*/\1/p'
}

# row NAME FILE: a table row of FILE's errors: count, median, p99, largest, least.
row() {
    sort -n "$2" | awk -v name="$1" '{ v[NR] = $1 } END { p = int(NR * 0.99); if (p < NR * 0.99) p++
        printf "| %s | %d | %.3f | %.3f | %.3f | %.3f |\n", name, NR, v[int((NR + 1) / 2)], v[p], v[NR], v[1] }'
}
median_of() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
max_of() { sort -n "$1" | tail -1; }
min_of() { sort -n "$1" | head -1; }

say "# The clock the instruments get"
say ""
say "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
say "- machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r), $(wine --version)"
say "- command: \`sudo bash bench/clock.sh\` (Release builds, two network namespaces joined by a veth pair)"
say ""
say "Each time message's error: the moment it left, as the kernel stamped it in a capture on the station's side (\`bench/capture.cpp\`), less the whole second it carries, in milliseconds. The instrument's clock starts that far behind. Before: the tool at \`${BEFORE:0:12}\`, which sent each message 1, 2 and 3 s after the one before and stamped it with the second it read then. Now: each message leaves as the whole second it carries begins."
say ""
say "| tool | messages | median (ms) | p99 (ms) | largest (ms) | least (ms) |"
say "| --- | --- | --- | --- | --- | --- |"
say "$(row "Linux, before" "$HOSTS_TMP/linux-before")"
say "$(row "Linux, now" "$HOSTS_TMP/linux-now")"
say "$(row "Windows build under Wine, before" "$HOSTS_TMP/wine-before")"
say "$(row "Windows build under Wine, now" "$HOSTS_TMP/wine-now")"
say "$(row "Linux, now: 253 instruments at once, half with DHCP" "$HOSTS_TMP/whole-now")"
say ""
say "Two single runs and a lab of six instruments asking together, twice, for each tool; the whole table once. A negative error would be a message that left before the second it carries: none may."
say ""
say "## Goals"
say ""
say "| goal | figure | |"
say "| --- | --- | --- |"
for platform in linux wine; do
    name=$([ $platform = linux ] && echo Linux || echo "Wine")
    say "| $name: median at most 0.5 ms | $(median_of "$HOSTS_TMP/$platform-now") ms | $(met "$(median_of "$HOSTS_TMP/$platform-now") <= 0.5") |"
    say "| $name: largest at most 10 ms | $(max_of "$HOSTS_TMP/$platform-now") ms | $(met "$(max_of "$HOSTS_TMP/$platform-now") <= 10") |"
    say "| $name: none before its second | least $(min_of "$HOSTS_TMP/$platform-now") ms | $(met "$(min_of "$HOSTS_TMP/$platform-now") >= 0") |"
done
say "| the whole table: largest at most 10 ms | $(max_of "$HOSTS_TMP/whole-now") ms | $(met "$(max_of "$HOSTS_TMP/whole-now") <= 10") |"
say ""
say "## On a busy PC"
say ""
say "\`stress-ng --cpu $(nproc)\` keeps every core busy beside the station. Before: the tool at \`${UNRAISED:0:12}\`, whose time's moments queued behind that work; now: the last 100 ms before each time message run ahead of it (Linux: the lowest real-time priority, taken from the console as root here; Windows: a time-critical thread, in the service's high class). Wine 8.0 maps no Windows priority onto Linux's: under Wine the tool asks for them, and nothing changes."
say ""
say "### The time messages: each one's departure less the second it carries"
say ""
say "| tool | load | messages | median (ms) | p99 (ms) | largest (ms) | least (ms) | a second late |"
say "| --- | --- | --- | --- | --- | --- | --- | --- |"
late_of() { awk '$1 >= 1000 { n++ } END { print n + 0 }' "$1"; }
for t in "${TOOLS[@]}"; do
    IFS=: read -r name _ _ <<<"$t"
    for load in idle busy; do
        r=$(row "$name" "$HOSTS_TMP/$name-$load")
        say "${r/| $name |/| $name | $load |} $(late_of "$HOSTS_TMP/$name-$load") |"
    done
done
say ""
say "A message that left a second late would show as an error of 1000 ms or more: a wake later than 4 ms into its second waits for the next."
say ""
say "### The answers to time requests: a lab of one"
say ""
say "| tool | load | chronyd -Q's offset, median of its absolute value | client's delay, median | client's delay, largest | client's offset, median |"
say "| --- | --- | --- | --- | --- | --- |"
for t in "${TOOLS[@]}"; do
    IFS=: read -r name _ _ <<<"$t"
    for load in idle busy; do
        read -r p50 _ n < <(awk '{ print ($1 < 0 ? -$1 : $1) }' "$HOSTS_TMP/$name-$load-offsets" | p50_max)
        line=$(cat "$HOSTS_TMP/$name-$load-probe")
        say "| $name | $load | $p50 µs ($n runs) | $(sed -n 's/.*median_delay_ms=\([-0-9.]*\).*/\1/p' <<<"$line") ms | $(sed -n 's/.*largest_delay_ms=\([-0-9.]*\).*/\1/p' <<<"$line") ms | $(sed -n 's/.*median_offset_us=\([-0-9.]*\).*/\1/p' <<<"$line") µs |"
    done
done
say ""
say "The service's exposure (\`systemd-analyze security --offline=true\`): before $(exposure "$UNRAISED_TREE"), now $(exposure .)."
say ""
say "### Goals, every core busy"
say ""
say "| goal | figure | |"
say "| --- | --- | --- |"
for platform in linux wine; do
    f=$HOSTS_TMP/$platform-raised-busy
    probe_line=$(cat "$HOSTS_TMP/$platform-raised-busy-probe")
    d50=$(sed -n 's/.*median_delay_ms=\([-0-9.]*\).*/\1/p' <<<"$probe_line")
    dmax=$(sed -n 's/.*largest_delay_ms=\([-0-9.]*\).*/\1/p' <<<"$probe_line")
    say "| $platform: time messages' median at most 0.5 ms | $(median_of "$f") ms | $(met "$(median_of "$f") <= 0.5") |"
    say "| $platform: time messages' largest at most 2 ms | $(max_of "$f") ms | $(met "$(max_of "$f") <= 2") |"
    say "| $platform: none a second late | $(late_of "$f") | $(met "$(late_of "$f") == 0") |"
    say "| $platform: answers' delay median at most 0.5 ms | $d50 ms | $(met "$d50 <= 0.5") |"
    say "| $platform: answers' delay largest at most 2 ms | $dmax ms | $(met "$dmax <= 2") |"
    say "| $platform: idle time messages no worse (median, largest) | $(median_of "$HOSTS_TMP/$platform-raised-idle"), $(max_of "$HOSTS_TMP/$platform-raised-idle") ms against $(median_of "$HOSTS_TMP/$platform-unraised-idle"), $(max_of "$HOSTS_TMP/$platform-unraised-idle") ms | |"
done

cp "$OUT" bench/CLOCK.md
echo "written to bench/CLOCK.md"
