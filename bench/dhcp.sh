#!/usr/bin/env bash
# Measures the lab's DHCP on the wire tests' hosts, beside dnsmasq, in one
# run: DISCOVER to OFFER and REQUEST to ACK for 24 DHCP instruments asking
# at once, timed from a capture on the station's side; a whole table of 253
# asking at once, every second one with DHCP; the lab's heap for one
# request and for that burst; then, on a wire with another device on an
# instrument's address, a firewalled instrument's first time message after
# it holds its address, and what a DECLINE costs on the wire. Prints the
# figures and writes them to bench/DHCP.md.
# Needs root; takes about five minutes.
#   sudo bash bench/dhcp.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || { echo "The benchmark makes network namespaces: run it as root." >&2; exit 1; }

ROUNDS=${BENCH_DHCP_ROUNDS:-5}
INSTRUMENTS=24

. bench/lib.sh
need_packages busybox dhcpcd-base nftables
bench_up capture

TABLE=$HOSTS_TMP/instruments
for k in $(seq 1 $INSTRUMENTS); do
    printf '02:00:5E:10:00:%02X 10.1.1.%d ins-%02d\n' "$k" $((110 + k)) "$k"
done >"$TABLE"
FULL=$HOSTS_TMP/full
full_table "$FULL"
FULL_COUNT=$(wc -l <"$FULL")

# From a capture: each MAC's DISCOVER to OFFER, in ms, one a line, added
# to FILE.offer, and its REQUEST to ACK to FILE.ack.
read_exchanges() {
    awk -v out="$1" '
        $1 == "request" && $4 == "discover" && !($2 in discover) { discover[$2] = $3 }
        $1 == "reply" && $4 == "offer" && ($2 in discover) && !($2 in offer) { offer[$2] = $3
            printf "%.3f\n", ($3 - discover[$2]) * 1000 >> out ".offer" }
        $1 == "request" && $4 == "request" && !($2 in request) { request[$2] = $3 }
        $1 == "reply" && $4 == "ack" && ($2 in request) && !($2 in ack) { ack[$2] = $3
            printf "%.3f\n", ($3 - request[$2]) * 1000 >> out ".ack" }' "$HOSTS_TMP/capture"
}

echo "== 1. $INSTRUMENTS DHCP instruments at once, $ROUNDS rounds each: the lab, then dnsmasq"
for r in lab dnsmasq; do : >"$HOSTS_TMP/$r.offer"; : >"$HOSTS_TMP/$r.ack"; done
for _ in $(seq "$ROUNDS"); do
    start_lab "$TABLE"
    start_capture 4
    burst "$TABLE" --dhcp-every 1 --reply-only --reply-timeout 3
    end_capture
    stop_station
    read_exchanges "$HOSTS_TMP/lab"

    start_dnsmasq_table "$TABLE"
    start_capture 4
    burst "$TABLE" --dhcp-every 1 --reply-only --reply-timeout 3
    end_capture
    stop_station
    read_exchanges "$HOSTS_TMP/dnsmasq"
done
read -r LAB_OFFER_P50 LAB_OFFER_MAX LAB_OFFER_N < <(p50_max <"$HOSTS_TMP/lab.offer")
read -r LAB_ACK_P50 LAB_ACK_MAX LAB_ACK_N < <(p50_max <"$HOSTS_TMP/lab.ack")
read -r DNSMASQ_OFFER_P50 DNSMASQ_OFFER_MAX DNSMASQ_OFFER_N < <(p50_max <"$HOSTS_TMP/dnsmasq.offer")
read -r DNSMASQ_ACK_P50 DNSMASQ_ACK_MAX DNSMASQ_ACK_N < <(p50_max <"$HOSTS_TMP/dnsmasq.ack")

echo "== 2. a whole table at once, every second instrument with DHCP: $FULL_COUNT instruments, $ROUNDS rounds"
: >"$HOSTS_TMP/whole.latency"
: >"$HOSTS_TMP/whole.finished"
: >"$HOSTS_TMP/whole.schedule"
WHOLE_SERVED=0
WHOLE_DROPPED=0
WHOLE_DHCP=0
for _ in $(seq "$ROUNDS"); do
    start_lab "$FULL"
    dropped=$(receive_buffer_errors)
    # The simulated instruments never ask twice: one that needs to fails
    # the round.
    if burst "$FULL" --dhcp-every 2 --reply-timeout 3 --time-timeout 10; then WHOLE_SERVED=$((WHOLE_SERVED + 1)); fi
    WHOLE_DROPPED=$((WHOLE_DROPPED + $(receive_buffer_errors) - dropped))
    stop_station
    sed -n 's/.* latency_ms=\([0-9.]*\) .*/\1/p' "$HOSTS_TMP/burst.out" >>"$HOSTS_TMP/whole.latency"
    sed -n 's/.*burst: .* finished_ms=\([0-9.]*\).*/\1/p' "$HOSTS_TMP/burst.out" >>"$HOSTS_TMP/whole.finished"
    sed -n 's/.*schedule_error_max_ms=\([0-9.]*\).*/\1/p' "$HOSTS_TMP/burst.out" >>"$HOSTS_TMP/whole.schedule"
    WHOLE_DHCP=$(sed -n 's/.*burst: [0-9]* served (\([0-9]*\) by DHCP).*/\1/p' "$HOSTS_TMP/burst.out")
done
read -r WHOLE_P50 WHOLE_P99 WHOLE_MAX WHOLE_N < <(p50_p99_max <"$HOSTS_TMP/whole.latency")
read -r _ _ FINISHED_MAX _ < <(p50_p99_max <"$HOSTS_TMP/whole.finished")
read -r _ _ SCHEDULE_MAX _ < <(p50_p99_max <"$HOSTS_TMP/whole.schedule")

echo "== 3. the heap: one request, then the whole table half with DHCP"
one_request() {
    ip netns exec "$INS" "$B/instrument_sim" --interface "$INS_IF" --instrument-address 10.1.1.1 \
        --instrument-mac 02:00:5E:20:00:01 --instrument-name fu-001 --dhcp discover >/dev/null
}
HEAP_ONE=$(heap_of "$FULL" one_request)
HEAP_BURST=$(heap_of "$FULL" burst "$FULL" --dhcp-every 2 --reply-timeout 10 --time-timeout 10)

echo "== 4. a firewalled instrument's clock, and a DECLINE: on a wire with another device on 10.1.1.24"
lan_up 10.1.1.24 02:00:5e:00:0e:99
write_bound_hook
[ -e /var/lib/dhcpcd/duid ] || HOSTS_ON_EXIT+=("rm -f /var/lib/dhcpcd/duid")
HOSTS_ON_EXIT+=("rm -f /var/lib/dhcpcd/ic0.lease")
WALLED=$HOSTS_TMP/walled
printf '02:00:5e:00:0e:02 10.1.1.31 walled\n' >"$WALLED"
ip -n "$INS" link set ic0 address 02:00:5e:00:0e:02
# firewalled_clock RULE: rounds of udhcpc bound behind RULE; the seconds
# from each bound to its first time message, one a line, to stdout.
firewalled_clock() {
    instrument_firewall "$1"
    for _ in $(seq "$ROUNDS"); do
        start_lab "$WALLED"
        rm -f "$HOSTS_TMP/bound"
        ip -n "$INS" addr flush dev ic0
        ip netns exec "$INS" "$B/instrument_sim" --interface ic0 --time-only --instrument-address 10.1.1.31 \
            --time-timeout 30 >"$HOSTS_TMP/walled.out" 2>&1 &
        local taker=$!
        wait_for_text "$HOSTS_TMP/walled.out" "waiting up to" 5
        ip netns exec "$INS" busybox udhcpc -f -q -n -t 5 -T 1 -i ic0 -s "$HOSTS_TMP/bound-hook" >/dev/null 2>&1
        wait "$taker" || true
        stop_station
        local bound first
        read -r bound _ <"$HOSTS_TMP/bound"
        first=$(sed -n 's/.*arrived_s=\([^,]*\),.*/\1/p' "$HOSTS_TMP/walled.out")
        [ -n "$first" ] && awk -v b="$bound" -v f="$first" 'BEGIN { printf "%.3f\n", f - b }'
    done
    instrument_firewall none
}
read -r DROP_P50 DROP_MAX DROP_N < <(firewalled_clock drop | p50_max)
read -r REJECT_P50 REJECT_MAX REJECT_N < <(firewalled_clock "reject with icmp type host-prohibited" | p50_max)

TAKEN=$HOSTS_TMP/taken
printf '02:00:5e:00:0e:01 10.1.1.24 taken1\n' >"$TAKEN"
ip -n "$INS" link set ic0 address 02:00:5e:00:0e:01
# decline_frames: dhcpcd on the taken address for 40 s against the server
# running; the DHCP frames on the wire then, both ways.
decline_frames() {
    ip -n "$INS" addr flush dev ic0
    rm -f /var/lib/dhcpcd/ic0.lease
    start_capture 40
    ip netns exec "$INS" timeout 45 dhcpcd --oneshot --ipv4only --noipv4ll --nobackground --timeout 40 ic0 \
        >/dev/null 2>&1 || true
    end_capture
    stop_station
    grep -cE '^(request|reply) ' "$HOSTS_TMP/capture" || true
}
start_lab "$TAKEN"
LAB_DECLINE_FRAMES=$(decline_frames)
start_dnsmasq_table "$TAKEN"
DNSMASQ_DECLINE_FRAMES=$(decline_frames)

say "# The lab's DHCP benchmark"
say ""
say "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
say "- machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)"
say "- command: \`sudo bash bench/dhcp.sh\` (Release build, two network namespaces joined by a veth pair)"
say ""
say "## DISCOVER to OFFER, REQUEST to ACK"
say ""
say "$INSTRUMENTS DHCP instruments ask within a few milliseconds (the simulated instrument acting as all of them, each taking its OFFER with a REQUEST at once), $ROUNDS rounds for each server. Latency is from the request coming in to the answer going out, from a capture on the station's side (\`bench/capture.cpp\`, the kernel's time stamps)."
say ""
say "| server | OFFERs | DISCOVER → OFFER p50 (ms) | max (ms) | ACKs | REQUEST → ACK p50 (ms) | max (ms) |"
say "| --- | --- | --- | --- | --- | --- | --- |"
say "| this tool, --instruments | $LAB_OFFER_N | $LAB_OFFER_P50 | $LAB_OFFER_MAX | $LAB_ACK_N | $LAB_ACK_P50 | $LAB_ACK_MAX |"
say "| dnsmasq $(dnsmasq --version | awk 'NR == 1 { print $3 }'), the same hosts static | $DNSMASQ_OFFER_N | $DNSMASQ_OFFER_P50 | $DNSMASQ_OFFER_MAX | $DNSMASQ_ACK_N | $DNSMASQ_ACK_P50 | $DNSMASQ_ACK_MAX |"
say ""
say "## A whole table at once, half of it with DHCP"
say ""
say "All $FULL_COUNT instruments of a full table ask within a few milliseconds, $WHOLE_DHCP of them with DHCP (DISCOVER, then REQUEST), the rest with BOOTP, $ROUNDS rounds. No simulated instrument asks twice: a missing answer fails its round. Each exchange is timed by the instrument, from its first request to its reply or ACK."
say ""
say "| rounds with every instrument bound and given its three time messages | exchanges | p50 (ms) | p99 (ms) | max (ms) | last exchange done after the burst's start (ms) |"
say "| --- | --- | --- | --- | --- | --- |"
say "| $WHOLE_SERVED of $ROUNDS | $WHOLE_N | $WHOLE_P50 | $WHOLE_P99 | $WHOLE_MAX | $FINISHED_MAX |"
say ""
say "Requests the station's namespace dropped for a full receive buffer (RcvbufErrors): $WHOLE_DROPPED. The time messages against their schedule (the first within the second from 1 s after each reply or ACK, as each goes when the whole second it carries begins, then 2 s and 3 s on): largest error $SCHEDULE_MAX ms; a DHCP instrument that answered at its address only at a second probe has its messages a second later, which counts here."
say ""
say "## The heap"
say ""
say "A whole lab with the full table under valgrind: serving one DHCP DISCOVER, $HEAP_ONE; serving the whole table half with DHCP, $HEAP_BURST."
say ""
say "## A firewalled instrument, a DECLINE"
say ""
say "On a wire with a third device (another network namespace, on a macvlan of the instrument's side) already at 10.1.1.24. busybox udhcpc, behind a firewall that drops the lab's probe (Windows' default) or refuses it with ICMP host-prohibited (firewalld's default), $ROUNDS rounds each: from the client's bound hook to its first time message, as the simulated instrument's kernel stamped it. dhcpcd, given 10.1.1.24 by the table, finds the other device by ARP and declines: the DHCP frames on the wire in its 40 s (both ways, from the capture), the lab against dnsmasq with the same static host."
say ""
say "| case | rounds | bound → first time message p50 (s) | max (s) |"
say "| --- | --- | --- | --- |"
say "| the probe dropped silently | $DROP_N | $DROP_P50 | $DROP_MAX |"
say "| the probe refused, host-prohibited | $REJECT_N | $REJECT_P50 | $REJECT_MAX |"
say ""
say "| server | DHCP frames in 40 s after a DECLINE's exchange began |"
say "| --- | --- |"
say "| this tool, --instruments | $LAB_DECLINE_FRAMES |"
say "| dnsmasq | $DNSMASQ_DECLINE_FRAMES |"
say ""
say "## Goals"
say ""
say "| goal | figure | |"
say "| --- | --- | --- |"
say "| DISCOVER → OFFER p50 at or under half of dnsmasq's | $LAB_OFFER_P50 vs $DNSMASQ_OFFER_P50 ms | $(met "$LAB_OFFER_P50 * 2 <= $DNSMASQ_OFFER_P50") |"
say "| REQUEST → ACK p50 at or under half of dnsmasq's | $LAB_ACK_P50 vs $DNSMASQ_ACK_P50 ms | $(met "$LAB_ACK_P50 * 2 <= $DNSMASQ_ACK_P50") |"
say "| every instrument of the mixed burst bound without asking twice | $WHOLE_SERVED of $ROUNDS rounds, $WHOLE_DROPPED dropped | $(met "$WHOLE_SERVED == $ROUNDS && $WHOLE_DROPPED == 0") |"
say "| every exchange done within 250 ms of the burst's start | $FINISHED_MAX ms | $(met "$FINISHED_MAX <= 250") |"
say "| no heap allocation for a request | $HEAP_ONE vs $HEAP_BURST | $(met "\"$HEAP_ONE\" == \"$HEAP_BURST\"") |"
say "| a firewalled instrument's first time message within 2.5 s of holding its address | $DROP_MAX s dropped, $REJECT_MAX s refused (max of $DROP_N and $REJECT_N) | $(met "$DROP_N == $ROUNDS && $REJECT_N == $ROUNDS && $DROP_MAX <= 2.5 && $REJECT_MAX <= 2.5") |"
say "| a DECLINE's DHCP frames in 40 s at most dnsmasq's | $LAB_DECLINE_FRAMES vs $DNSMASQ_DECLINE_FRAMES | $(met "$LAB_DECLINE_FRAMES <= $DNSMASQ_DECLINE_FRAMES") |"

cp "$OUT" bench/DHCP.md
echo "written to bench/DHCP.md"
