# Sourced by ../scenarios.sh.
# A lab PC that is not only a lab PC: another DHCP server on it, for a card
# of its own.

# libvirt_network: a bridge of the station's with a guest behind it, in a
# namespace of its own (GUEST, its card GUEST_IF), and dnsmasq serving it as
# libvirt starts it: port 67 of every address, tied to the bridge (BRIDGE);
# DNSMASQ_PID is its pid.
libvirt_network() {
    local id=${STN#wire-stn-}
    GUEST=wire-vm-$id BRIDGE=vbr$id GUEST_IF=vh$id
    ip netns add "$GUEST"
    HOSTS_ON_EXIT+=("ip netns del '$GUEST' 2>/dev/null")
    ip -n "$STN" link add "$BRIDGE" type bridge
    ip -n "$STN" addr add 192.168.122.1/24 dev "$BRIDGE"
    ip link add "vg$id" netns "$STN" type veth peer name "$GUEST_IF" netns "$GUEST"
    ip -n "$STN" link set "vg$id" master "$BRIDGE" up
    ip -n "$STN" link set "$BRIDGE" up
    ip -n "$GUEST" link set lo up
    ip -n "$GUEST" link set "$GUEST_IF" up
    cat >"$HOSTS_TMP/libvirt.conf" <<CONF
strict-order
except-interface=lo
bind-dynamic
interface=$BRIDGE
dhcp-range=192.168.122.2,192.168.122.254,255.255.255.0
dhcp-no-override
dhcp-authoritative
dhcp-lease-max=253
port=0
dhcp-leasefile=$HOSTS_TMP/libvirt.leases
CONF
    ip netns exec "$STN" dnsmasq --keep-in-foreground --conf-file="$HOSTS_TMP/libvirt.conf" --user=root \
        --pid-file="$HOSTS_TMP/libvirt.pid" --log-dhcp --log-facility=- >"$HOSTS_TMP/libvirt.log" 2>&1 &
    DNSMASQ_PID=$!
    HOSTS_PIDS+=("$DNSMASQ_PID")
    wait_until 10 port67_bound || fail "libvirt's dnsmasq did not bind port 67: $(cat "$HOSTS_TMP/libvirt.log")"
    ip netns exec "$STN" ss -Hlun 'sport = :67' | has -F "0.0.0.0%$BRIDGE:67" ||
        fail "dnsmasq is not tied to its bridge: $(ip netns exec "$STN" ss -Hlun 'sport = :67')"
}

# The lab beside libvirt's dnsmasq: it starts, names dnsmasq, and listens on
# the station's card alone; it serves a BOOTP instrument, a DHCP client and
# a unicast renewal there, none of which dnsmasq sees, while dnsmasq goes on
# serving its guest and the lab sees nothing of the bridge; a second station
# for the same address cannot start and names the first; the check warns.
scenario_lab_beside_dhcp_server() {
    command -v dnsmasq >/dev/null || skip "needs dnsmasq (dnsmasq-base)"
    command -v busybox >/dev/null || skip "needs busybox (udhcpc)"
    hosts_up
    libvirt_network
    write_bound_hook
    local table=$HOSTS_TMP/instruments
    printf '%s02:00:5e:00:0d:01 10.1.1.11 udhcpc\n' "$LAB_TABLE" >"$table"

    # The check first: dnsmasq holds the port for another card.
    local status=0
    ip netns exec "$STN" "$STATION" --check --instruments "$table" >"$HOSTS_TMP/check.out" 2>&1 || status=$?
    [ "$status" = 0 ] &&
        grep -qxF "warning: port 67 is held by dnsmasq (process $DNSMASQ_PID), for another card: a lab listens on $STN_IF, the station's card, alone beside it (a single run could not: it binds port 67 of every address)" \
            "$HOSTS_TMP/check.out" || { cat "$HOSTS_TMP/check.out"; fail "the check beside dnsmasq exited $status"; }
    echo "the check: dnsmasq named, holding port 67 for another card, a warning (status 0)"

    in_station_background "$STATION" --instruments "$table"
    wait_for_text "$HOSTS_TMP/station.out" "station: serving 3 instruments from $table as 10.1.1.100 on $STN_IF" 10 ||
        fail "the lab did not start beside dnsmasq: $(cat "$HOSTS_TMP/station.out")"
    has -xF "station: port 67 of every address is held by dnsmasq (process $DNSMASQ_PID), for another card: the lab listens on the station's card alone" \
        <"$HOSTS_TMP/station.out" || fail "the lab did not name dnsmasq: $(head -3 "$HOSTS_TMP/station.out")"
    ip netns exec "$STN" ss -Hlun 'sport = :67' | has -F "0.0.0.0%$STN_IF:67" || fail "the lab is not tied to $STN_IF"
    echo "the lab beside dnsmasq: started, dnsmasq named, tied to $STN_IF"

    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    run_instrument || fail "the BOOTP instrument was not served beside dnsmasq"
    check_time_messages
    dhcp_client_served udhcpc 02:00:5e:00:0d:01 10.1.1.11 "$HOSTS_TMP/station.out" \
        busybox udhcpc -f -q -n -t 5 -T 1 -i "$INS_IF" -s "$HOSTS_TMP/bound-hook"
    ip -n "$INS" addr flush dev "$INS_IF"
    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    run_instrument --reply-timeout 2 --dhcp request --ciaddr 10.1.1.101 ||
        fail "the renewal to the station address was not answered: $(cat "$HOSTS_TMP/instrument.out")"
    grep -q "instrument: reply: ack to 10.1.1.101:68" "$HOSTS_TMP/instrument.out" ||
        fail "the renewal was not ACKed: $(cat "$HOSTS_TMP/instrument.out")"
    ! grep -qiE "00:01:e6:02:e4:51|02:00:5e:00:0d:01|$STN_IF" "$HOSTS_TMP/libvirt.log" ||
        fail "dnsmasq saw the instruments' requests: $(grep -iE "00:01:e6|02:00:5e|$STN_IF" "$HOSTS_TMP/libvirt.log")"
    echo "served beside it: a BOOTP instrument, udhcpc and a unicast renewal, none of them seen by dnsmasq"

    # dnsmasq serves its guest; the lab sees nothing of the bridge, not even
    # a listed instrument asking there.
    local lines
    wait_until 10 count_at_least "$HOSTS_TMP/station.out" "time message 3 of 3 sent to instr1" 2 ||
        fail "the renewal's time messages did not end"
    lines=$(wc -l <"$HOSTS_TMP/station.out")
    ip netns exec "$GUEST" timeout 20 busybox udhcpc -f -q -n -t 5 -T 1 -i "$GUEST_IF" -s "$HOSTS_TMP/bound-hook" \
        >"$HOSTS_TMP/guest.out" 2>&1 || fail "the guest was not served by dnsmasq: $(cat "$HOSTS_TMP/guest.out")"
    ip -n "$GUEST" -4 addr show dev "$GUEST_IF" | has "inet 192\.168\.122\." || fail "the guest has no address of dnsmasq's"
    # The simulated instrument listens for any server's reply there.
    status=0
    ip netns exec "$GUEST" "$SIM" --interface "$GUEST_IF" --reply-timeout 2 >"$HOSTS_TMP/guest-sim.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] && grep -q "no reply within 2 s" "$HOSTS_TMP/guest-sim.out" ||
        fail "instr1 asking on the bridge got a reply: $(cat "$HOSTS_TMP/guest-sim.out")"
    [ "$(tail -n +"$((lines + 1))" "$HOSTS_TMP/station.out" | grep -c . || true)" = 0 ] ||
        fail "the lab saw the bridge: $(tail -n +"$((lines + 1))" "$HOSTS_TMP/station.out")"
    echo "dnsmasq served its guest; instr1 asking on the bridge: nothing sent there, nothing seen by the lab"

    # A second station for the same address cannot start, and names the first.
    status=0
    ip netns exec "$STN" timeout 10 "$STATION" --instruments "$table" >"$HOSTS_TMP/second.out" 2>&1 || status=$?
    [ "$status" = 1 ] &&
        has -xF "station: port 67 cannot be bound on $STN_IF, the station's card (error code 98): station (process $STATION_PID) holds it there too; station --check says why" \
            <"$HOSTS_TMP/second.out" || { cat "$HOSTS_TMP/second.out"; fail "a second station exited $status"; }
    echo "a second station for 10.1.1.100: status 1, the first named"
    stop_station
}
