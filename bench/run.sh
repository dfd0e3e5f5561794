#!/usr/bin/env bash
# Measures the tool on the wire tests' hosts, beside dnsmasq and a floor of
# our own, in one run: reply latency, flood drain, the time messages'
# schedule, footprint, and a two-minute soak. Prints the figures and writes
# them to bench/RESULTS.md. Needs root; takes about seven minutes.
#   sudo bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || { echo "The benchmark makes network namespaces: run it as root." >&2; exit 1; }

RUNS=${BENCH_RUNS:-30}
SCHEDULE_RUNS=${BENCH_SCHEDULE_RUNS:-10}
SOAK_SECONDS=${BENCH_SOAK_SECONDS:-120}
FLOOD_SECONDS=5
IDLE_S=0.3

. bench/lib.sh
bench_up floor

sim() { ip netns exec "$INS" "$B/instrument_sim" --interface "$INS_IF" "$@"; }
field() { grep -o "$1=[^ ]*" | head -1 | cut -d= -f2; }
# median and 90th percentile of the numbers on standard input
percentiles() { sort -n | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.9 + 0.999)]; printf "%.3f %.3f\n", m, p }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# One request, timed by the instrument; the milliseconds on standard output.
timed_request() {
    if ! sim --reply-only --reply-timeout 3 >"$HOSTS_TMP/request.out"; then
        cat "$HOSTS_TMP/request.out" >&2
        return 1
    fi
    field latency_ms <"$HOSTS_TMP/request.out"
}
start_tool() {
    in_station_background "$B/station"
    wait_for_text "$HOSTS_TMP/station.out" "Listening on computer port 67" 10
}
rejected_so_far() { grep -c 'so this message was rejected' "$HOSTS_TMP/station.out" || true; }

# The tool with its standard output on a pseudo-terminal, as at a console.
start_tool_tty() {
    ip netns exec "$STN" script -qfec "$B/station" "$HOSTS_TMP/station.out" >/dev/null 2>&1 </dev/null &
    STATION_PID=$!
    HOSTS_PIDS+=("$STATION_PID")
    wait_for_text "$HOSTS_TMP/station.out" "Listening on computer port 67" 10
}
start_fresh_floor() {
    ip netns exec "$STN" "$B/floor" respond 1 >"$HOSTS_TMP/floor.out" &
    STATION_PID=$!
    HOSTS_PIDS+=("$STATION_PID")
    wait_for_text "$HOSTS_TMP/floor.out" listening 10
}
# peak resident memory of the responder running now
peak_kb() { status_kb "$STATION_PID" VmHWM; }

RESPONDERS=(tool_tty tool_file dnsmasq fresh_floor)
echo "== 1. reply latency, $RUNS rounds of one request to each, each after ${IDLE_S} s idle"
for r in "${RESPONDERS[@]}"; do : >"$HOSTS_TMP/$r.ms"; done
DNSMASQ_HWM=0
for _ in $(seq "$RUNS"); do
    for r in "${RESPONDERS[@]}"; do
        case $r in
            tool_tty) start_tool_tty ;;
            tool_file) start_tool ;;
            dnsmasq) start_dnsmasq 00:01:e6:02:e4:51,10.1.1.101,instr1 ;;
            fresh_floor) start_fresh_floor ;;
        esac
        sleep "$IDLE_S"  # every responder idle alike before its request, as the tool always is
        timed_request >>"$HOSTS_TMP/$r.ms"
        [ "$r" = dnsmasq ] && DNSMASQ_HWM=$(peak_kb)
        stop_station  # the reply is out; a clock push is not timed here
    done
done
for r in "${RESPONDERS[@]}"; do
    [ "$(wc -l <"$HOSTS_TMP/$r.ms")" -eq "$RUNS" ] || { echo "only $(wc -l <"$HOSTS_TMP/$r.ms") of $RUNS $r replies" >&2; exit 1; }
done
read -r TTY_MED TTY_P90 < <(percentiles <"$HOSTS_TMP/tool_tty.ms")
read -r FILE_MED FILE_P90 < <(percentiles <"$HOSTS_TMP/tool_file.ms")
read -r DNSMASQ_MED DNSMASQ_P90 < <(percentiles <"$HOSTS_TMP/dnsmasq.ms")
read -r COLD_MED COLD_P90 < <(percentiles <"$HOSTS_TMP/fresh_floor.ms")

echo "== 2. flood"
ip netns exec "$STN" "$B/floor" drain "$FLOOD_SECONDS" >"$HOSTS_TMP/drain.out" &
FLOOR=$!
HOSTS_PIDS+=("$FLOOR")
wait_for_text "$HOSTS_TMP/drain.out" listening 10
OFFERED=$(sim --flood-seconds $((FLOOD_SECONDS + 1)) | grep -o '[0-9]* a second' | cut -d' ' -f1)
wait "$FLOOR" || true
forget_pid "$FLOOR"
FLOOR_RATE=$(grep -o '[0-9]* a second' "$HOSTS_TMP/drain.out" | cut -d' ' -f1)

# drain_rate START: datagrams a second the tool announces and rejects under a flood.
drain_rate() {
    "$1"
    sim --flood-seconds $((FLOOD_SECONDS + 1)) >/dev/null &
    FLOODER=$!
    sleep 0.5
    local first last
    first=$(rejected_so_far)
    sleep "$FLOOD_SECONDS"
    last=$(rejected_so_far)
    wait "$FLOODER"
    sim --reply-only --reply-timeout 3 >/dev/null
    stop_station
    echo $(( (last - first) / FLOOD_SECONDS ))
}
TOOL_RATE=$(drain_rate start_tool)
TTY_RATE=$(drain_rate start_tool_tty)

# The instrument's request halfway through a flood, at the tool's own drain
# rate and at half of it; the kernel counts what found the queue full.
udp_queue_full() { ip netns exec "$STN" awk '/^Udp:/ && $2 ~ /^[0-9]/ { print $6 }' /proc/net/snmp; }
request_mid_flood() {
    local rate=$1 before result="not served"
    start_tool
    before=$(udp_queue_full)
    sim --flood-seconds "$FLOOD_SECONDS" --flood-rate "$rate" >/dev/null &
    FLOODER=$!
    sleep "$(awk -v s="$FLOOD_SECONDS" 'BEGIN { print s / 2 }')"
    if sim --reply-only --reply-timeout 3 >"$HOSTS_TMP/mid.out"; then
        result="served in $(field latency_ms <"$HOSTS_TMP/mid.out") ms"
    fi
    wait "$FLOODER"
    stop_station
    echo "$result, $(( $(udp_queue_full) - before )) datagrams dropped on a full receive queue"
}
MID_FLOOD_FULL=$(request_mid_flood "$TOOL_RATE")
MID_FLOOD_HALF=$(request_mid_flood $((TOOL_RATE / 2)))

echo "== 3. schedule, $SCHEDULE_RUNS runs"
: >"$HOSTS_TMP/schedule"
for _ in $(seq "$SCHEDULE_RUNS"); do
    start_tool
    sim >"$HOSTS_TMP/instrument.out" || { cat "$HOSTS_TMP/instrument.out" >&2; exit 1; }
    wait_station 15
    ip -n "$INS" addr flush dev "$INS_IF"
    line=$(grep -o 'schedule_ms=.*' "$HOSTS_TMP/instrument.out")
    echo "$(field schedule_ms <<<"$line") $(field offsets_s <<<"$line") $(field stamp_late_ms <<<"$line")" >>"$HOSTS_TMP/schedule"
done
# Each message's error against its schedule (the first within the second
# from 1 s after the reply, as it goes when a whole second begins, then 2 s
# and 3 s on), the carried time against the instrument's clock, and how long
# after the second it carries each came.
read -r SCHED_MEAN SCHED_MAX CARRIED_MIN CARRIED_MAX LATE_MEAN LATE_MAX < <(tr ', ' '  ' <"$HOSTS_TMP/schedule" | awk '
    function err(e) { a = e < 0 ? -e : e; s += a; n++; if (a > m) m = a }
    { err($1 < 1000 ? 1000 - $1 : $1 > 2000 ? $1 - 2000 : 0); err($2 - $1 - 2000); err($3 - $2 - 3000)
      for (i = 4; i <= 6; i++) { if (cmin == "" || $i < cmin) cmin = $i; if (cmax == "" || $i > cmax) cmax = $i }
      for (i = 7; i <= 9; i++) { ls += $i; ln++; if ($i > lm) lm = $i } }
    END { printf "%.1f %.1f %.3f %.3f %.3f %.3f\n", s / n, m, cmin, cmax, ls / ln, lm }')

echo "== 4. footprint"
start_tool
sim >/dev/null &
SIM=$!
TOOL_HWM=0
while kill -0 "$STATION_PID" 2>/dev/null; do
    hwm=$(status_kb "$STATION_PID" VmHWM)
    [ -n "$hwm" ] && TOOL_HWM=$hwm
    sleep 0.05
done
wait_station 5
wait "$SIM" || true
ip -n "$INS" addr flush dev "$INS_IF"
BINARY_SIZE=$(stat -c %s "$B/station")
strip -o "$HOSTS_TMP/station.stripped" "$B/station"
STRIPPED_SIZE=$(stat -c %s "$HOSTS_TMP/station.stripped")

in_station_background valgrind --xtree-memory=full --xtree-memory-file="$HOSTS_TMP/xtree" \
    --log-file="$HOSTS_TMP/valgrind.log" "$B/station"
wait_for_text "$HOSTS_TMP/station.out" "Listening on computer port 67" 20
sim >/dev/null
wait_station 30
ip -n "$INS" addr flush dev "$INS_IF"
HEAP=$(grep -o 'total heap usage: .*' "$HOSTS_TMP/valgrind.log" | sed 's/total heap usage: //')
# The innermost allocating frame of every allocation: the tool's own code never calls malloc or new.
ALLOCATORS=$(callgrind_annotate --inclusive=yes --tree=caller "$HOSTS_TMP/xtree" 2>/dev/null |
    grep -E ' \*  ' | head -1 | sed 's/.* \*  *//' || true)

echo "== 5. soak, $SOAK_SECONDS s of foreign datagrams"
start_tool
sim --flood-seconds "$SOAK_SECONDS" --flood-rate 2000 >/dev/null &
FLOODER=$!
SAMPLES=""
for _ in $(seq 0 10 "$SOAK_SECONDS"); do
    SAMPLES+="$(status_kb "$STATION_PID" VmRSS) "
    sleep 10
done
wait "$FLOODER"
SOAK_REJECTED=$(rejected_so_far)
sim --reply-only --reply-timeout 3 >/dev/null
stop_station
read -r SOAK_FIRST SOAK_LAST < <(awk '{ print $1, $NF }' <<<"$SAMPLES")

met() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "missed"; fi; }

say "# Benchmark results"
say ""
say "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
say "- machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(free -g | awk '/Mem:/ { print $2 }') GiB, Linux $(uname -r)"
say "- command: \`sudo bash bench/run.sh\` (Release build, two network namespaces joined by a veth pair)"
say ""
say "## Reply latency"
say ""
say "From the request leaving the simulated instrument to the reply reaching it, timed by the instrument: $RUNS rounds, each with one request to every responder in turn, each responder started afresh and left idle ${IDLE_S} s before its request (the tool always starts idle)."
say ""
say "| responder | median (ms) | 90th percentile (ms) |"
say "| --- | --- | --- |"
say "| this tool, standard output on a pseudo-terminal (as at a console) | $TTY_MED | $TTY_P90 |"
say "| this tool, standard output to a file | $FILE_MED | $FILE_P90 |"
say "| dnsmasq $(dnsmasq --version | awk 'NR == 1 { print $3 }') (static host, BOOTP) | $DNSMASQ_MED | $DNSMASQ_P90 |"
say "| floor: receive, then send, started afresh for each request | $COLD_MED | $COLD_P90 |"
say ""
say "terminal / file: $(ratio "$TTY_MED" "$FILE_MED"); terminal / dnsmasq: $(ratio "$TTY_MED" "$DNSMASQ_MED"); file / dnsmasq: $(ratio "$FILE_MED" "$DNSMASQ_MED"); terminal / floor: $(ratio "$TTY_MED" "$COLD_MED") (medians)."
say ""
say "## Flood"
say ""
say "| what | datagrams a second |"
say "| --- | --- |"
say "| offered by the flooder (as fast as it goes) | $OFFERED |"
say "| floor: a bare receive loop | $FLOOR_RATE |"
say "| this tool, announcing and rejecting each, console to a file | $TOOL_RATE |"
say "| this tool, announcing and rejecting each, console on a pseudo-terminal | $TTY_RATE |"
say ""
say "tool (file) / floor: $(ratio "$TOOL_RATE" "$FLOOR_RATE"); tool (terminal) / floor: $(ratio "$TTY_RATE" "$FLOOR_RATE")."
say ""
say "The instrument's request (sent once), halfway through a ${FLOOD_SECONDS}-s flood:"
say ""
say "- at the tool's drain rate, $TOOL_RATE a second: $MID_FLOOD_FULL;"
say "- at half of it, $((TOOL_RATE / 2)) a second: $MID_FLOOD_HALF."
say ""
say "## Schedule"
say ""
say "$SCHEDULE_RUNS runs; each time message against its schedule (the first within the second from 1 s after the reply, as each goes when the whole second it carries begins, then 2 s and 3 s on): mean error $SCHED_MEAN ms, largest $SCHED_MAX ms. Each came after the second it carries by $LATE_MEAN ms on average, $LATE_MAX ms at most (the instrument's kernel time stamp)."
say "The carried time against the instrument's clock: from $CARRIED_MIN to $CARRIED_MAX s (whole seconds are carried, the fraction is zero)."
say ""
say "## Footprint"
say ""
say "| what | figure |"
say "| --- | --- |"
say "| peak resident memory, a whole run | $TOOL_HWM KiB |"
say "| dnsmasq's peak resident memory, after one request | $DNSMASQ_HWM KiB |"
say "| binary | $BINARY_SIZE bytes ($STRIPPED_SIZE stripped) |"
say "| heap, a whole run (valgrind) | $HEAP; innermost allocating frame: ${ALLOCATORS:-none} |"
say ""
say "## Soak"
say ""
say "$SOAK_SECONDS s of foreign datagrams at 2000 a second ($SOAK_REJECTED rejected); resident memory every 10 s (KiB): $SAMPLES"
say ""
say "## Goals"
say ""
say "| goal | figure | |"
say "| --- | --- | --- |"
say "| median latency at a terminal at or below dnsmasq's | $TTY_MED vs $DNSMASQ_MED ms | $(met "$TTY_MED <= $DNSMASQ_MED") |"
say "| median latency at a terminal and to a file the same within noise (10 %) | $TTY_MED vs $FILE_MED ms | $(met "$TTY_MED <= 1.1 * $FILE_MED && $FILE_MED <= 1.1 * $TTY_MED") |"
say "| median latency at most three times the fresh floor | $TTY_MED vs $COLD_MED ms | $(met "$TTY_MED <= 3 * $COLD_MED") |"
say "| flood drain at least half the floor's | $TOOL_RATE vs $FLOOR_RATE a second | $(met "$TOOL_RATE >= $FLOOR_RATE / 2") |"
say "| each time message within 20 ms of its schedule | largest error $SCHED_MAX ms | $(met "$SCHED_MAX <= 20") |"
say "| each time message within 10 ms after the second it carries | largest $LATE_MAX ms | $(met "$LATE_MAX <= 10") |"
say "| peak resident memory under 4 MiB | $TOOL_HWM KiB | $(met "$TOOL_HWM < 4096") |"
say "| no heap allocation in a whole run | $HEAP | $(case "$HEAP" in "0 allocs"*) echo met ;; *) echo missed ;; esac) |"
say "| resident memory does not grow under a soak | $SOAK_FIRST to $SOAK_LAST KiB | $(met "$SOAK_LAST <= $SOAK_FIRST") |"

cp "$OUT" bench/RESULTS.md
echo "written to bench/RESULTS.md"
