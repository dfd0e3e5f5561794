#!/usr/bin/env bash
# What writing the lab's record costs the lab: one write of a full table's
# status, page and metrics, timed (bench/record_write.cpp); and a whole
# table of 253 instruments asking at once, served with no record, with the
# status file as the services write it, and with the metrics beside it,
# timed from a capture on the station's side. Prints the figures and writes
# them to bench/RECORD.md.
# Needs root; takes about six minutes.
#   sudo bash bench/record.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || { echo "The benchmark makes network namespaces: run it as root." >&2; exit 1; }

ROUNDS=${BENCH_RECORD_ROUNDS:-10}
WRITES=${BENCH_RECORD_WRITES:-1000}

. bench/lib.sh
bench_up capture record_write

# The record goes where the Debian service writes it: a memory file
# system, as /run is.
RUN=$HOSTS_TMP/run
mkdir -p "$RUN"
mount -t tmpfs -o size=64m,mode=0755 tmpfs "$RUN"
HOSTS_ON_EXIT+=("umount -l '$RUN'")

echo "== 1. one write of a full table's record, $WRITES times each"
mkdir -p "$RUN/record"
"$B/record_write" "$RUN/record" "$WRITES" >"$HOSTS_TMP/record_write.out"
read -r _ _ STATUS_P50 STATUS_MAX < <(grep '^status ' "$HOSTS_TMP/record_write.out")
read -r _ _ METRICS_P50 METRICS_MAX < <(grep '^metrics ' "$HOSTS_TMP/record_write.out")
JSON_BYTES=$(stat -c %s "$RUN/record/status.json")
PAGE_BYTES=$(stat -c %s "$RUN/record/status.html")
PROM_BYTES=$(stat -c %s "$RUN/record/station.prom")

# A full table.
TABLE=$HOSTS_TMP/full
full_table "$TABLE"
COUNT=$(wc -l <"$TABLE")

# From the capture: each reply's latency (request in, reply out) into
# FILE.latency, each time message's error (the moment it left less the
# second it carries) into FILE.error, both in ms.
read_capture() {
    awk -v out="$1" '
        $1 == "request" && !($2 in asked) { asked[$2] = $3 }
        $1 == "reply" && !($2 in replied) { replied[$2] = 1; printf "%.3f\n", ($3 - asked[$2]) * 1000 >> out ".latency" }
        $1 == "time" { printf "%.3f\n", ($3 - $4) * 1000 >> out ".error" }' "$HOSTS_TMP/capture"
}

echo "== 2. a whole table at once, $ROUNDS rounds for each way of serving"
WAYS=(none status metrics)
declare -A WAY_ARGS=(
    [none]=""
    [status]="--status-file $RUN/status.json"
    [metrics]="--status-file $RUN/status.json --metrics-file $RUN/station.prom"
)
declare -A ROUNDS_WHOLE
for way in "${WAYS[@]}"; do
    : >"$HOSTS_TMP/$way.latency"
    : >"$HOSTS_TMP/$way.error"
    ROUNDS_WHOLE[$way]=0
done
# The ways take turns within each round, so that the machine's drift is
# shared among them.
for _ in $(seq "$ROUNDS"); do
    for way in "${WAYS[@]}"; do
        # shellcheck disable=SC2086 # the way's options, word by word
        in_station_background "$B/station" --instruments "$TABLE" ${WAY_ARGS[$way]}
        wait_for_text "$HOSTS_TMP/station.out" "station: serving" 10
        # Past the lab's first writes, which a burst at its start would meet:
        # instruments power on at any moment of a running lab.
        sleep 2
        start_capture 9
        if burst "$TABLE" --reply-timeout 3 --time-timeout 10; then
            ROUNDS_WHOLE[$way]=$((ROUNDS_WHOLE[$way] + 1))
        fi
        end_capture
        stop_station
        rm -f "$HOSTS_TMP/round.latency" "$HOSTS_TMP/round.error"
        read_capture "$HOSTS_TMP/round"
        cat "$HOSTS_TMP/round.latency" >>"$HOSTS_TMP/$way.latency"
        cat "$HOSTS_TMP/round.error" >>"$HOSTS_TMP/$way.error"
        # Each round's p50s, for how much rounds of one way differ.
        p50_max <"$HOSTS_TMP/round.latency" | cut -d' ' -f1 >>"$HOSTS_TMP/$way.round_latency"
        p50_max <"$HOSTS_TMP/round.error" | cut -d' ' -f1 >>"$HOSTS_TMP/$way.round_error"
    done
done
declare -A LAT ERR
for way in "${WAYS[@]}"; do
    LAT[$way]=$(p50_p99_max <"$HOSTS_TMP/$way.latency")
    ERR[$way]=$(p50_p99_max <"$HOSTS_TMP/$way.error")
done
[ -s "$RUN/station.prom" ] || { echo "the metrics were not written" >&2; exit 1; }

say "# What the lab's record costs"
say ""
say "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
say "- machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)"
say "- command: \`sudo bash bench/record.sh\` (Release build, two network namespaces joined by a veth pair; the record written to a memory file system, as the Debian service's \`/run\` is)"
say ""
say "## One write"
say ""
say "The record of a full table ($COUNT instruments, each with requests counted and a problem said, the log's tail full), written whole $WRITES times as the lab writes it (\`bench/record_write.cpp\`): the status file ($JSON_BYTES bytes) and its page ($PAGE_BYTES bytes), then with the metrics ($PROM_BYTES bytes) beside them. The lab writes it at most once a second, when no request has come for 50 ms and no time message is due within 0.1 s."
say ""
say "| written | median (µs) | largest (µs) |"
say "| --- | --- | --- |"
say "| status and page | $STATUS_P50 | $STATUS_MAX |"
say "| status, page and metrics | $METRICS_P50 | $METRICS_MAX |"
say ""
say "The metrics add $(awk -v a="$METRICS_P50" -v b="$STATUS_P50" 'BEGIN { printf "%.0f", a - b }') µs to a write (median): at most once a second, and never while a request or a time message is at hand."
say ""
say "## A whole table at once"
say ""
say "All $COUNT instruments ask within a few milliseconds, $ROUNDS rounds for each way of serving, taking turns; latency from the request coming in to the reply going out, and each time message's error (the moment it left less the whole second it carries), from a capture on the station's side (\`bench/capture.cpp\`)."
say ""
say "| the lab writes | rounds served whole | reply p50 / p99 / max (ms) | time message p50 / p99 / max (ms) |"
say "| --- | --- | --- | --- |"
for way in "${WAYS[@]}"; do
    read -r lp50 lp99 lmax ln <<<"${LAT[$way]}"
    read -r ep50 ep99 emax en <<<"${ERR[$way]}"
    case $way in
        none) what="nothing" ;;
        status) what="its status and page (\`--status-file\`)" ;;
        metrics) what="its status, page and metrics (\`--metrics-file\` too, as the services do)" ;;
    esac
    say "| $what | ${ROUNDS_WHOLE[$way]} of $ROUNDS ($ln replies, $en time messages) | $lp50 / $lp99 / $lmax | $ep50 / $ep99 / $emax |"
done

# range FILE: the least and the largest number in FILE, and their median.
range() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.3f %.3f %.3f\n", v[1], v[NR], v[int((NR + 1) / 2)] }'; }
say ""
say "Each round's p50, least to largest (median), for how much the rounds of one way differ among themselves:"
say ""
say "| the lab writes | reply p50 by round (ms) | time message p50 by round (ms) |"
say "| --- | --- | --- |"
for way in "${WAYS[@]}"; do
    read -r llo lhi lmid < <(range "$HOSTS_TMP/$way.round_latency")
    read -r elo ehi emid < <(range "$HOSTS_TMP/$way.round_error")
    say "| $way | $llo to $lhi ($lmid) | $elo to $ehi ($emid) |"
done
read -r NONE_LLO NONE_LHI _ < <(range "$HOSTS_TMP/none.round_latency")
read -r NONE_ELO NONE_EHI _ < <(range "$HOSTS_TMP/none.round_error")
read -r _ _ ALL_LMID < <(range "$HOSTS_TMP/metrics.round_latency")
read -r _ _ ALL_EMID < <(range "$HOSTS_TMP/metrics.round_error")
say ""
say "## Goals"
say ""
say "| goal | figure | |"
say "| --- | --- | --- |"
say "| the record costs the replies nothing measurable: the median round's p50 writing status and metrics within the rounds writing nothing | $ALL_LMID ms, within $NONE_LLO to $NONE_LHI | $(met "$ALL_LMID >= $NONE_LLO && $ALL_LMID <= $NONE_LHI") |"
say "| the record costs the time messages nothing measurable: the same, for their error | $ALL_EMID ms, within $NONE_ELO to $NONE_EHI | $(met "$ALL_EMID >= $NONE_ELO && $ALL_EMID <= $NONE_EHI") |"

cp "$OUT" bench/RECORD.md
echo "written to bench/RECORD.md"
