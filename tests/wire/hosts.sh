# Test hosts for the wire tests and the demo: a station and an instrument in
# two network namespaces of their own, joined by a veth pair. Nothing here
# touches the host namespace's interfaces, and nothing is sent from it.
# shellcheck shell=bash

# The station and the instrument as the default build knows them; hosts_up
# takes others for a build configured for another instrument.
HOSTS_STATION_ADDRESS=10.1.1.100
HOSTS_INSTRUMENT_MAC=00:01:e6:02:e4:51

HOSTS_PIDS=()
HOSTS_TMP=""
HOSTS_ON_EXIT=()  # commands to run before the namespaces go

# hosts_up [--mtu N] [--no-station-address] [--station-address A] [--instrument-mac M]:
# makes the pair, the station with A/24, the instrument's card with M; every
# exit removes it.
hosts_up() {
    local mtu=1500 station_address=yes
    while [ $# -gt 0 ]; do
        case "$1" in
            --mtu) mtu=$2; shift ;;
            --no-station-address) station_address=no ;;
            --station-address) HOSTS_STATION_ADDRESS=$2; shift ;;
            --instrument-mac) HOSTS_INSTRUMENT_MAC=$(tr 'A-F-' 'a-f:' <<<"$2"); shift ;;
        esac
        shift
    done
    local id
    id=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    STN=wire-stn-$id
    INS=wire-ins-$id
    STN_IF=vs$id
    INS_IF=vi$id
    HOSTS_TMP=$(mktemp -d)
    trap hosts_down EXIT
    trap 'exit 130' INT TERM
    ip netns add "$STN"
    ip netns add "$INS"
    ip link add "$STN_IF" netns "$STN" mtu "$mtu" type veth peer name "$INS_IF" netns "$INS" mtu "$mtu"
    local ns
    for ns in "$STN" "$INS"; do
        # No IPv6 chatter: the tests count what crosses the wire.
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        ip -n "$ns" link set lo up
    done
    ip -n "$INS" link set "$INS_IF" address "$HOSTS_INSTRUMENT_MAC"
    if [ "$station_address" = yes ]; then
        ip -n "$STN" addr add "$HOSTS_STATION_ADDRESS/24" dev "$STN_IF"
    fi
    ip -n "$STN" link set "$STN_IF" up
    ip -n "$INS" link set "$INS_IF" up
}

# lan_up ADDRESS MAC: the instrument's side becomes a wire with room for
# more than one device. The instrument's clients get a card of their own
# (a macvlan, ic0, which INS_IF names from now on), and a third namespace,
# OTH, is another device on the same wire at ADDRESS with MAC, counting the
# time messages it gets (other_device_time_messages).
lan_up() {
    OTH=${INS/wire-ins-/wire-oth-}
    ip netns add "$OTH"
    HOSTS_ON_EXIT+=("ip netns del '$OTH' 2>/dev/null")
    ip netns exec "$OTH" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$INS" link add link "$INS_IF" name ot0 address "$2" type macvlan mode bridge
    ip -n "$INS" link set ot0 netns "$OTH"
    ip -n "$OTH" addr add "$1/24" dev ot0
    ip -n "$OTH" link set ot0 up
    ip netns exec "$OTH" nft -f - <<'RULES'
table inet other {
    chain input {
        type filter hook input priority 0;
        udp dport 123 counter
    }
}
RULES
    ip -n "$INS" link add link "$INS_IF" name ic0 type macvlan mode bridge
    # Only the card that holds an address answers for it, as an
    # instrument's one card does: not the wire's end beneath ic0 too.
    ip netns exec "$INS" sysctl -qw net.ipv4.conf.all.arp_ignore=1
    ip -n "$INS" link set ic0 up
    INS_IF=ic0
}
other_device_time_messages() {
    ip netns exec "$OTH" nft list chain inet other input | sed -nE 's/.*packets ([0-9]+).*/\1/p'
}

# write_bound_hook: $HOSTS_TMP/bound-hook, the three clients' hook: it sets
# the address, and notes when it was bound, the address and the host name in
# $HOSTS_TMP/bound. udhcpc names the event in $1, with ip, subnet and
# hostname; dhcpcd (which hands its hook a clean environment) and dhclient
# in reason, with new_*.
write_bound_hook() {
    cat >"$HOSTS_TMP/bound-hook" <<HOOK
#!/bin/sh
event=\${reason:-\$1}
case "\$event" in
    PREINIT|deconfig) ip link set "\$interface" up ;;
    BOUND|bound|REBOOT)
        ip -4 addr replace "\${new_ip_address:-\$ip}/\${new_subnet_mask:-\$subnet}" dev "\$interface"
        echo "\$(date +%s.%N) \${new_ip_address:-\$ip} \${new_host_name:-\$hostname} \${new_dhcp_lease_time:-\$lease}" >>"$HOSTS_TMP/bound" ;;
esac
exit 0
HOOK
    chmod 755 "$HOSTS_TMP/bound-hook"
}

# instrument_firewall RULE: the instrument's firewall does RULE with the
# datagrams to its port 9, as the lab's probe is; "none" takes it away.
instrument_firewall() {
    ip netns exec "$INS" nft delete table inet firewall 2>/dev/null || true
    [ "$1" = none ] && return 0
    ip netns exec "$INS" nft -f - <<RULES
table inet firewall {
    chain input {
        type filter hook input priority 0;
        udp dport 9 $1
    }
}
RULES
}

# chronyd_serving: chronyd as the station's own time server, on port 123 of
# the station address, in the station's namespace, as an isolated network's
# own clock; its pid CHRONYD_PID. For the time answers' tests and bench.
chronyd_serving() {
    cat >"$HOSTS_TMP/chrony.conf" <<CONF
local stratum 10
allow 10.1.1.0/24
bindaddress 10.1.1.100
cmdport 0
pidfile $HOSTS_TMP/chrony.pid
driftfile $HOSTS_TMP/chrony.drift
CONF
    ip netns exec "$STN" chronyd -x -d -u root -f "$HOSTS_TMP/chrony.conf" >"$HOSTS_TMP/chrony.out" 2>&1 &
    CHRONYD_PID=$!
    HOSTS_PIDS+=("$CHRONYD_PID")
    port123_held() { [ -n "$(ip netns exec "$STN" ss -Hlun 'sport = :123')" ]; }
    wait_until 10 port123_held || { echo "chronyd did not bind port 123: $(cat "$HOSTS_TMP/chrony.out")" >&2; return 1; }
}

# chronyd_query: chronyd as a strict client in the instrument's namespace,
# never touching the clock; its words in $HOSTS_TMP/chrony-q.out.
chronyd_query() {
    ip netns exec "$INS" timeout 30 chronyd -Q -t 20 -f /dev/null "server 10.1.1.100 iburst maxsamples 4" \
        >"$HOSTS_TMP/chrony-q.out" 2>&1 || true
}

hosts_down() {
    local pid command
    for command in "${HOSTS_ON_EXIT[@]}"; do
        eval "$command" || true
    done
    for pid in "${HOSTS_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${HOSTS_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    HOSTS_PIDS=()
    hosts_end_processes
    [ -n "${STN:-}" ] && ip netns del "$STN" 2>/dev/null
    [ -n "${INS:-}" ] && ip netns del "$INS" 2>/dev/null
    [ -n "$HOSTS_TMP" ] && rm -rf "$HOSTS_TMP"
    return 0
}

# hosts_end_processes: whatever still runs in the hosts was started there by
# this run (a client gone to the background, a Wine process): ended by its
# id, else it would outlive the namespace.
hosts_end_processes() {
    local ns pid left=()
    for ns in "${STN:-}" "${INS:-}"; do
        [ -n "$ns" ] || continue
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill "$pid" 2>/dev/null && left+=("$pid")
        done
    done
    [ "${#left[@]}" -gt 0 ] || return 0
    sleep 0.5
    for pid in "${left[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}

# in_station_background CMD...: runs CMD in the station's namespace, in the
# background; its pid is STATION_PID, its output in $HOSTS_TMP/station.out
# and .err. They are emptied here, before it starts: the background's own
# redirection comes later, and a wait for text must not find an earlier run's.
in_station_background() {
    : >"$HOSTS_TMP/station.out"
    : >"$HOSTS_TMP/station.err"
    ip netns exec "$STN" "$@" >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" </dev/null &
    STATION_PID=$!
    HOSTS_PIDS+=("$STATION_PID")
}


# wait_until SECONDS COMMAND...: until COMMAND succeeds; fails after SECONDS.
wait_until() {
    local tenths=$(($1 * 10))
    shift
    until "$@"; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
    done
}

# wait_for_text FILE TEXT SECONDS: waits until FILE holds TEXT.
wait_for_text() {
    wait_until "$3" grep -qsF -- "$2" "$1" && return 0
    echo "timed out waiting for '$2' in $1" >&2
    return 1
}

# ... | has GREP-OPTIONS... PATTERN: whether the input matches, as grep -q,
# read to its end. grep -q leaves at the first match, and a writer with more
# to say then dies of SIGPIPE, which fails the pipeline (pipefail): a
# check that passes when the log is small fails when it is large.
has() {
    local found=0
    grep -q "$@" || found=1
    cat >/dev/null
    return "$found"
}

# wait_station SECONDS: waits for the station to end; its status is STATION_STATUS.
wait_station() {
    local tenths=$(($1 * 10))
    while kill -0 "$STATION_PID" 2>/dev/null && [ "$tenths" -gt 0 ]; do
        sleep 0.1
        tenths=$((tenths - 1))
    done
    if kill -0 "$STATION_PID" 2>/dev/null; then
        echo "the station did not end within $1 s" >&2
        kill "$STATION_PID"
    fi
    STATION_STATUS=0
    wait "$STATION_PID" || STATION_STATUS=$?
    forget_pid "$STATION_PID"
}

# stop_station: ends the station this run started, and forgets its pid and
# any time message it left waiting for the instrument's hardware address.
stop_station() {
    kill "$STATION_PID" 2>/dev/null || true
    wait "$STATION_PID" 2>/dev/null || true
    forget_pid "$STATION_PID"
    ip -n "$STN" neigh flush dev "$STN_IF"
}

forget_pid() {
    local kept=() pid
    for pid in "${HOSTS_PIDS[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    HOSTS_PIDS=("${kept[@]}")
}

# tx_packets NS IF: packets sent on IF so far.
tx_packets() { ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_packets"; }

# receive_buffer_errors: UDP datagrams the station's namespace dropped for a
# full receive buffer so far.
receive_buffer_errors() {
    ip netns exec "$STN" awk '$1 == "Udp:" && n++ { for (i = 2; i <= NF; i++) if (h[i] == "RcvbufErrors") print $i; next }
        $1 == "Udp:" { for (i = 2; i <= NF; i++) h[i] = $i }' /proc/net/snmp
}
