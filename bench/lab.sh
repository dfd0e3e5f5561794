#!/usr/bin/env bash
# Measures the lab on the wire tests' hosts, beside dnsmasq, in one run: a
# burst of 24 listed and 2 unknown instruments asking within milliseconds,
# timed from a capture on the station's side; the same burst under a flood;
# the lab's memory; and a whole table of 253 asking at once. Prints the
# figures and writes them to bench/LAB.md.
# Needs root; takes about four minutes.
#   sudo bash bench/lab.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || { echo "The benchmark makes network namespaces: run it as root." >&2; exit 1; }

ROUNDS=${BENCH_LAB_ROUNDS:-5}
INSTRUMENTS=24
UNKNOWN=(02:00:5E:10:01:01 02:00:5E:10:01:02)

. bench/lib.sh
bench_up capture

TABLE=$HOSTS_TMP/instruments
for k in $(seq 1 $INSTRUMENTS); do
    printf '02:00:5E:10:00:%02X 10.1.1.%d ins-%02d\n' "$k" $((110 + k)) "$k"
done >"$TABLE"
unknown_args=()
for mac in "${UNKNOWN[@]}"; do unknown_args+=(--unknown "$mac"); done

# lab_burst [SIM OPTIONS]: all of the table and the unknown ones ask at once.
lab_burst() { burst "$TABLE" "${unknown_args[@]}" --reply-timeout 3 --time-timeout 10 "$@"; }
# The lab serves $SERVED, the burst's table unless set otherwise.
SERVED=$TABLE

# From a capture: each listed MAC's reply latency in ms (request in, reply
# out), one a line, into FILE.latency; each time message's error, the
# moment it left less the whole second it carries, into FILE.error; and the
# replies to unknown MACs, counted into FILE.unknown.
read_capture() {
    : >"$1.latency"
    : >"$1.error"
    awk -v table="$TABLE" -v unknown="${UNKNOWN[*]}" -v out="$1" '
        BEGIN {
            while ((getline line < table) > 0) { split(line, f, " "); listed[f[1]] = 1; mac_of[f[2]] = f[1] }
            n = split(unknown, u, " "); for (i = 1; i <= n; i++) stranger[u[i]] = 1
        }
        $1 == "request" && !($2 in asked) { asked[$2] = $3 }
        $1 == "reply" && ($2 in stranger) { replied_unknown++ }
        $1 == "reply" && ($2 in listed) && !($2 in replied) { replied[$2] = $3; printf "%.3f\n", ($3 - asked[$2]) * 1000 > out ".latency" }
        $1 == "time" { printf "%.3f\n", ($3 - $4) * 1000 > out ".error" }
        END { print replied_unknown + 0 > out ".unknown" }' "$HOSTS_TMP/capture"
}

echo "== 1. the burst, $ROUNDS rounds each: the lab, then dnsmasq"
for r in lab dnsmasq lab_flood; do : >"$HOSTS_TMP/$r.latency"; : >"$HOSTS_TMP/$r.error"; echo 0 >"$HOSTS_TMP/$r.unknown_total"; done
for _ in $(seq "$ROUNDS"); do
    start_lab "$SERVED"
    start_capture 9
    lab_burst
    end_capture
    stop_station
    read_capture "$HOSTS_TMP/round"
    cat "$HOSTS_TMP/round.latency" >>"$HOSTS_TMP/lab.latency"
    cat "$HOSTS_TMP/round.error" >>"$HOSTS_TMP/lab.error"
    echo $(($(cat "$HOSTS_TMP/lab.unknown_total") + $(cat "$HOSTS_TMP/round.unknown"))) >"$HOSTS_TMP/lab.unknown_total"

    start_dnsmasq_table "$TABLE"
    start_capture 4
    lab_burst --reply-only
    end_capture
    stop_station
    read_capture "$HOSTS_TMP/round"
    cat "$HOSTS_TMP/round.latency" >>"$HOSTS_TMP/dnsmasq.latency"
done
read -r LAB_P50 LAB_MAX LAB_N < <(p50_max <"$HOSTS_TMP/lab.latency")
read -r DNSMASQ_P50 DNSMASQ_MAX DNSMASQ_N < <(p50_max <"$HOSTS_TMP/dnsmasq.latency")
read -r ERR_P50 ERR_MAX ERR_N < <(p50_max <"$HOSTS_TMP/lab.error")
LAB_UNKNOWN=$(cat "$HOSTS_TMP/lab.unknown_total")

echo "== 2. the burst under a flood of foreign datagrams"
start_lab "$SERVED"
ip netns exec "$INS" "$B/instrument_sim" --interface "$INS_IF" --flood-seconds 10 >"$HOSTS_TMP/flood.out" &
FLOODER=$!
HOSTS_PIDS+=("$FLOODER")
sleep 1
start_capture 10
FLOOD_SERVED=yes
lab_burst || FLOOD_SERVED=no
cp "$HOSTS_TMP/burst.out" "$HOSTS_TMP/flood-burst.out"
end_capture
wait "$FLOODER" || true
forget_pid "$FLOODER"
read_capture "$HOSTS_TMP/flood"
read -r FLOOD_P50 FLOOD_MAX FLOOD_N < <(p50_max <"$HOSTS_TMP/flood.latency")
read -r FLOOD_ERR_P50 FLOOD_ERR_MAX _ < <(p50_max <"$HOSTS_TMP/flood.error")
FLOOD_RATE=$(grep -o '[0-9]* a second' "$HOSTS_TMP/flood.out" | cut -d' ' -f1)
FLOOD_LINES=$(grep -c "^passed over" "$HOSTS_TMP/station.out" || true)
stop_station

echo "== 3. memory, with a full table"
# The burst's 24 and as many more as the /24 holds: 253 instruments.
FULL=$HOSTS_TMP/full
{
    cat "$TABLE"
    for host in $(seq 1 254); do
        [ "$host" -eq 100 ] || grep -q "10\.1\.1\.$host " "$TABLE" ||
            printf '02:00:5E:20:00:%02X 10.1.1.%d fu-%03d\n' "$host" "$host" "$host"
    done
} >"$FULL"
FULL_COUNT=$(wc -l <"$FULL")
SERVED=$FULL
start_lab "$SERVED"
lab_burst
LAB_RSS=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$STATION_PID/status")
LAB_HWM=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$STATION_PID/status")
stop_station
# The heap of a lab that serves one instrument once, and of one that serves
# the burst: the same count means no allocation for a request.
one_request() {
    ip netns exec "$INS" "$B/instrument_sim" --interface "$INS_IF" --instrument-address 10.1.1.111 \
        --instrument-mac 02:00:5E:10:00:01 --instrument-name ins-01 >/dev/null
    ip -n "$INS" addr flush dev "$INS_IF"
}
HEAP_ONE=$(heap_of "$FULL" one_request)
HEAP_BURST=$(heap_of "$FULL" lab_burst)

echo "== 4. a whole table at once: $FULL_COUNT instruments, $ROUNDS rounds each: the lab, then dnsmasq"
BURST_TABLE=$TABLE
TABLE=$FULL  # the burst, the capture's reading and dnsmasq's hosts
for r in whole_lab whole_dnsmasq; do : >"$HOSTS_TMP/$r.latency"; : >"$HOSTS_TMP/$r.error"; done
WHOLE_DROPPED=0
WHOLE_FIRST_ROUND=0
for _ in $(seq "$ROUNDS"); do
    SERVED=$FULL
    start_lab "$SERVED"
    dropped=$(receive_buffer_errors)
    start_capture 9
    if lab_burst; then WHOLE_FIRST_ROUND=$((WHOLE_FIRST_ROUND + 1)); fi
    end_capture
    WHOLE_DROPPED=$((WHOLE_DROPPED + $(receive_buffer_errors) - dropped))
    stop_station
    read_capture "$HOSTS_TMP/round"
    cat "$HOSTS_TMP/round.latency" >>"$HOSTS_TMP/whole_lab.latency"
    cat "$HOSTS_TMP/round.error" >>"$HOSTS_TMP/whole_lab.error"

    start_dnsmasq_table "$TABLE"
    start_capture 4
    lab_burst --reply-only || true  # counted from the capture
    end_capture
    stop_station
    read_capture "$HOSTS_TMP/round"
    cat "$HOSTS_TMP/round.latency" >>"$HOSTS_TMP/whole_dnsmasq.latency"
done
TABLE=$BURST_TABLE
read -r WHOLE_P50 WHOLE_P99 WHOLE_MAX WHOLE_N < <(p50_p99_max <"$HOSTS_TMP/whole_lab.latency")
read -r WHOLE_DNSMASQ_P50 WHOLE_DNSMASQ_P99 WHOLE_DNSMASQ_MAX WHOLE_DNSMASQ_N < <(p50_p99_max <"$HOSTS_TMP/whole_dnsmasq.latency")
read -r WHOLE_ERR_P50 WHOLE_ERR_P99 WHOLE_ERR_MAX WHOLE_ERR_N < <(p50_p99_max <"$HOSTS_TMP/whole_lab.error")


say "# The lab's benchmark"
say ""
say "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
say "- machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)"
say "- command: \`sudo bash bench/lab.sh\` (Release build, two network namespaces joined by a veth pair; the lab writes its status file, as the services do)"
say ""
say "## A burst"
say ""
say "$INSTRUMENTS listed and ${#UNKNOWN[@]} unknown instruments ask within a few milliseconds (the simulated instrument acting as all of them), $ROUNDS rounds for each responder. Latency is from the request coming in to the reply going out, from a capture on the station's side (\`bench/capture.cpp\`, the kernel's time stamps)."
say ""
say "| responder | replies | p50 (ms) | max (ms) |"
say "| --- | --- | --- | --- |"
say "| this tool, --instruments | $LAB_N | $LAB_P50 | $LAB_MAX |"
say "| dnsmasq $(dnsmasq --version | awk 'NR == 1 { print $3 }'), the same hosts static, BOOTP | $DNSMASQ_N | $DNSMASQ_P50 | $DNSMASQ_MAX |"
say ""
say "Each of the tool's $ERR_N time messages, the moment it left less the whole second it carries: p50 error $ERR_P50 ms, largest $ERR_MAX ms. Replies to the unknown MACs: $LAB_UNKNOWN."
say ""
say "## The burst under a flood"
say ""
say "Foreign datagrams as fast as the flooder goes ($FLOOD_RATE a second) while the $INSTRUMENTS ask: all served: $FLOOD_SERVED ($FLOOD_N replies); latency p50 $FLOOD_P50 ms, max $FLOOD_MAX ms; time messages' largest error $FLOOD_ERR_MAX ms; the flood took $FLOOD_LINES summary line(s) of the log."
say ""
say "## A whole table at once"
say ""
say "All $FULL_COUNT instruments of a full table ask within a few milliseconds, $ROUNDS rounds for each responder, timed from the same capture."
say ""
say "| responder | replies in the first round | p50 (ms) | p99 (ms) | max (ms) |"
say "| --- | --- | --- | --- | --- |"
say "| this tool, --instruments | $WHOLE_N of $((FULL_COUNT * ROUNDS)) | $WHOLE_P50 | $WHOLE_P99 | $WHOLE_MAX |"
say "| dnsmasq, the same hosts static, BOOTP | $WHOLE_DNSMASQ_N of $((FULL_COUNT * ROUNDS)) | $WHOLE_DNSMASQ_P50 | $WHOLE_DNSMASQ_P99 | $WHOLE_DNSMASQ_MAX |"
say ""
say "Rounds in which every instrument got its reply and its three time messages: $WHOLE_FIRST_ROUND of $ROUNDS. Requests the station's namespace dropped for a full receive buffer (RcvbufErrors): $WHOLE_DROPPED. The $WHOLE_ERR_N time messages, the moment each left less the second it carries: p50 error $WHOLE_ERR_P50 ms, p99 $WHOLE_ERR_P99 ms, largest $WHOLE_ERR_MAX ms."
say ""
say "## Memory"
say ""
say "With a full table of $FULL_COUNT instruments, after the burst: resident $LAB_RSS KiB, peak $LAB_HWM KiB. Heap (valgrind), a whole lab with that table that serves one request: $HEAP_ONE; one that serves the burst: $HEAP_BURST."
say ""
say "## Goals"
say ""
say "| goal | figure | |"
say "| --- | --- | --- |"
say "| p50 latency at or under dnsmasq's | $LAB_P50 vs $DNSMASQ_P50 ms | $(met "$LAB_P50 <= $DNSMASQ_P50") |"
say "| every time message within 10 ms of the second it carries | largest error $ERR_MAX ms | $(met "$ERR_MAX <= 10") |"
say "| nothing sent to the unknown MACs | $LAB_UNKNOWN replies | $(met "$LAB_UNKNOWN == 0") |"
say "| every listed instrument answered under a flood | $FLOOD_N of $INSTRUMENTS | $(met "$FLOOD_N == $INSTRUMENTS") |"
say "| a whole table answered in the first round | $WHOLE_N of $((FULL_COUNT * ROUNDS)) replies, $WHOLE_DROPPED dropped | $(met "$WHOLE_N == $FULL_COUNT * $ROUNDS && $WHOLE_DROPPED == 0") |"
say "| no heap allocation for a request | $HEAP_ONE vs $HEAP_BURST | $(met "\"$HEAP_ONE\" == \"$HEAP_BURST\"") |"

cp "$OUT" bench/LAB.md
echo "written to bench/LAB.md"
