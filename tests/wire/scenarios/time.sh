# Sourced by ../scenarios.sh.
# Instruments that ask for their time: the lab answers at port 123 of the
# station address, real clients take it as their source, a request by
# another card gets nothing, a flood is limited while the others are
# answered, a DHCP client is told where to ask, and another time server on
# the port is named.

PROBE=$HERE/ntp_probe.py
TIME_TABLE=$'00:01:E6:02:E4:51 10.1.1.101 instr1\n02:00:5e:00:0d:01 10.1.1.11 udhcpc\n'

# second_card: a third host on another card of the station's, 10.9.9.2,
# whose route to the station address goes through that card.
second_card() {
    local id=${STN#wire-stn-}
    SIDE=wire-sid-$id
    ip netns add "$SIDE"
    HOSTS_ON_EXIT+=("ip netns del '$SIDE' 2>/dev/null")
    ip link add "vt$id" netns "$STN" type veth peer name "vu$id" netns "$SIDE"
    ip -n "$STN" addr add 10.9.9.1/24 dev "vt$id"
    ip -n "$SIDE" addr add 10.9.9.2/24 dev "vu$id"
    ip -n "$STN" link set "vt$id" up
    ip -n "$SIDE" link set "vu$id" up
    ip -n "$SIDE" link set lo up
    ip -n "$SIDE" route add 10.1.1.0/24 via 10.9.9.1
}

scenario_lab_time() {
    command -v chronyd >/dev/null || skip "needs chronyd (chrony)"
    command -v ntpdig >/dev/null || skip "needs ntpdig (ntpsec-ntpdig)"
    command -v python3 >/dev/null || skip "needs python3"
    command -v busybox >/dev/null || skip "needs busybox (udhcpc)"
    hosts_up
    second_card
    ip -n "$INS" addr add 10.1.1.101/24 dev "$INS_IF"
    ip -n "$INS" addr add 10.1.1.102/24 dev "$INS_IF"
    mkdir "$HOSTS_TMP/lab"
    local file=$HOSTS_TMP/lab/status.json
    lab_serving "$TIME_TABLE" 2 --status-file "$file"
    ip netns exec "$STN" ss -Hlun 'sport = :123' | has -F '10.1.1.100:123' ||
        fail "port 123 of the station address not bound: $(ip netns exec "$STN" ss -Hlun)"
    ip netns exec "$STN" ss -Hlun 'sport = :123' | has -F '0.0.0.0:123' && fail "port 123 of every address bound"

    # A strict client takes the station as its source.
    chronyd_query
    local offset
    offset=$(sed -n 's/.*System clock wrong by \([-0-9.]*\) seconds.*/\1/p' "$HOSTS_TMP/chrony-q.out")
    [ -n "$offset" ] || fail "chronyd -Q took no answer: $(cat "$HOSTS_TMP/chrony-q.out")"
    awk -v o="$offset" 'BEGIN { exit !(o < 0.001 && o > -0.001) }' || fail "chronyd -Q measured $offset s"
    echo "chronyd -Q: the station's clock off by $offset s"

    # ntpdig reads a sane header.
    local json
    json=$(ip netns exec "$INS" ntpdig -j -t 3 10.1.1.100) || fail "ntpdig had no answer"
    [ "$(python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(d["stratum"], d["leap"], abs(d["offset"]) < 0.01)' "$json")" = \
        "10 no-leap True" ] || fail "ntpdig read: $json"
    echo "ntpdig: $json"

    # A request by another card gets nothing; nor does a control query.
    [ "$(ip netns exec "$SIDE" python3 "$PROBE" ask 10.1.1.100 --source 10.9.9.2 --count 2)" = \
        "answered=0 kissed=0 silent=2 median_delay_ms=-1.000 median_offset_us=0.0 largest_delay_ms=-1.000" ] ||
        fail "a request by another card was answered"
    [ "$(ip netns exec "$INS" python3 "$PROBE" raw 10.1.1.100 --source 10.1.1.101 --hex "16020001$(printf '0%.0s' {1..88})")" = \
        silent ] || fail "a control query (mode 6) was answered"

    # A flood from one address is limited; another instrument is answered
    # every time meanwhile.
    ip netns exec "$INS" python3 "$PROBE" flood 10.1.1.100 --source 10.1.1.102 --rate 2000 --seconds 3 \
        >"$HOSTS_TMP/flood.out" &
    local flooder=$!
    sleep 0.3
    local asked
    asked=$(ip netns exec "$INS" python3 "$PROBE" ask 10.1.1.100 --source 10.1.1.101 --count 10 --every 0.2)
    wait "$flooder"
    local flooded
    flooded=$(cat "$HOSTS_TMP/flood.out")
    case "$asked" in "answered=10 kissed=0 silent=0 "*) ;; *) fail "during the flood, the instrument: $asked" ;; esac
    local sent answered kissed
    read -r sent answered kissed < <(sed -E 's/sent=([0-9]+) answered=([0-9]+) kissed=([0-9]+)/\1 \2 \3/' <<<"$flooded")
    [ "$sent" -ge 3000 ] && [ "$answered" -le 20 ] && [ "$kissed" -ge 1 ] && [ "$kissed" -le 3 ] ||
        fail "the flood: $flooded"
    echo "the flood: $flooded; the instrument meanwhile: $asked"

    # A DHCP client that asks for option 42 is told the station.
    cat >"$HOSTS_TMP/ntp-hook" <<HOOK
#!/bin/sh
[ "\$1" = bound ] && echo "ntpsrv=\$ntpsrv" >>"$HOSTS_TMP/ntpsrv"
exit 0
HOOK
    chmod 755 "$HOSTS_TMP/ntp-hook"
    ip -n "$INS" link set "$INS_IF" address 02:00:5e:00:0d:01
    ip netns exec "$INS" timeout 20 busybox udhcpc -f -q -n -t 5 -T 1 -i "$INS_IF" -O ntpsrv -s "$HOSTS_TMP/ntp-hook" \
        >"$HOSTS_TMP/udhcpc.out" 2>&1 || fail "udhcpc was not bound: $(cat "$HOSTS_TMP/udhcpc.out")"
    [ "$(cat "$HOSTS_TMP/ntpsrv")" = "ntpsrv=10.1.1.100" ] || fail "the lease's NTP servers: $(cat "$HOSTS_TMP/ntpsrv")"
    echo "udhcpc's lease names 10.1.1.100 as its NTP server"

    # The status counts them.
    sleep 1.5
    [ "$(json_field "$file" 'd["station"]["time_server"], d["station"]["time_stratum"], d["instruments"][0]["time_requests"] >= 10, d["instruments"][0]["last_time_request"] is not None, d["station"]["time_requests_unlisted"] >= 16')" = \
        "('answering', 10, True, True, True)" ] || fail "the status: $(cat "$file")"
    "$STATION" --status --status-file "$file" >"$HOSTS_TMP/status.out" 2>&1 || true  # 1 for the host's clock
    has -F "station: time requests answered at 10.1.1.100, stratum 10" <"$HOSTS_TMP/status.out" ||
        fail "--status does not tell the time server: $(cat "$HOSTS_TMP/status.out")"
    stop_station
    # What was passed over is told at the stop, the flood's count with it.
    has -E "passed over .*[0-9]{4} time requests past its client's rate" <"$HOSTS_TMP/station.out" ||
        fail "the flood was not told"

    # chronyd on the port already: named, and everything else served.
    chronyd_serving || fail "chronyd did not serve"
    lab_serving "$TIME_TABLE" 2
    wait_for_text "$HOSTS_TMP/station.out" "station: port 123 of 10.1.1.100 is held by chronyd (process $CHRONYD_PID): it answers the instruments' time requests" 5 ||
        fail "chronyd on port 123 was not named"
    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    run_instrument || fail "the instrument was not served beside chronyd"
    chronyd_query
    has -F "System clock wrong by" <"$HOSTS_TMP/chrony-q.out" || fail "chronyd's answers did not reach the instrument"
    stop_station
    kill "$CHRONYD_PID"
    wait "$CHRONYD_PID" 2>/dev/null || true
    forget_pid "$CHRONYD_PID"
    echo "chronyd already on port 123: named, and the instrument served beside it"

    # A lab of one: the built-in instrument served as a lab, asking for its
    # time too.
    in_station_background "$STATION" --lab-of-one
    wait_for_text "$HOSTS_TMP/station.out" "station: serving 1 instrument from the station's values as 10.1.1.100 on $STN_IF" 10 ||
        fail "the lab of one did not start"
    run_instrument || fail "the lab of one did not serve its instrument"
    check_time_messages
    ip -n "$INS" addr replace 10.1.1.101/24 dev "$INS_IF"
    chronyd_query
    has -F "System clock wrong by" <"$HOSTS_TMP/chrony-q.out" || fail "the lab of one did not answer chronyd -Q"
    stop_station
    echo "a lab of one: its instrument served, its time requests answered"
}
