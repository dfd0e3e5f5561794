# Sourced by ../scenarios.sh.
# The lab's DHCP on a lab as it goes wrong: another device already on an
# instrument's address, instruments behind firewalls, a client that is told
# NAK and starts over, a flood stopped within its minute.

# The lab's table for it: a name of six characters each, its MAC, its address.
REAL_LAB_TABLE=$'02:00:5e:00:0e:01 10.1.1.24 taken1\n02:00:5e:00:0e:02 10.1.1.31 silent\n02:00:5e:00:0e:03 10.1.1.32 refuse\n02:00:5e:00:0e:04 10.1.1.33 restrt\n02:00:5e:00:0e:05 10.1.1.34 flood1\n'
# The device that holds 10.1.1.24 already.
OTHER_DEVICE_MAC=02:00:5e:00:0e:99

# real_lab_up: the hosts, with a wire of their own on the instrument's side
# and the other device on it at 10.1.1.24.
real_lab_up() {
    command -v nft >/dev/null || skip "needs nft (nftables)"
    command -v busybox >/dev/null || skip "needs busybox (udhcpc)"
    command -v dhcpcd >/dev/null || skip "needs dhcpcd (dhcpcd-base)"
    command -v dhclient >/dev/null || skip "needs dhclient (isc-dhcp-client)"
    hosts_up
    lan_up 10.1.1.24 "$OTHER_DEVICE_MAC"
}

# real_lab_said TEXT: how many of the lab's lines are TEXT.
real_lab_said() { lab_log "$HOSTS_TMP/station.out" | grep -cxF -- "$1" || true; }
# real_lab_lines_with TEXT: how many of the lab's lines hold TEXT.
real_lab_lines_with() { lab_log "$HOSTS_TMP/station.out" | grep -cF -- "$1" || true; }

# answered_within WHO SECONDS: the lab said that WHO answers at its address,
# within SECONDS of its ACK.
answered_within() {
    local after
    after=$(lab_log "$HOSTS_TMP/station.out" | sed -nE "s/^$1 answers at its address after ([0-9.]+) s: its time messages follow$/\1/p")
    [ -n "$after" ] || fail "the lab did not say that $1 answers at its address: $(lab_log "$HOSTS_TMP/station.out" | grep -F "$1")"
    awk -v a="$after" -v s="$2" 'BEGIN { exit !(a <= s) }' || fail "$1 answered after $after s, expected within $2 s"
    echo "$after"
}

scenario_lab_dhcp_real() {
    real_lab_up
    write_bound_hook
    lab_serving "$REAL_LAB_TABLE" 5

    # Another device holds 10.1.1.24: dhcpcd finds it by ARP and declines.
    # The lab finds it too, names it, sends it no clock, and offers
    # taken1 nothing more for a minute however often it asks.
    local taken="taken1 02:00:5E:00:0E:01 10.1.1.24" other=${OTHER_DEVICE_MAC^^}
    local lease=/var/lib/dhcpcd/ic0.lease
    [ -e /var/lib/dhcpcd/duid ] || HOSTS_ON_EXIT+=("rm -f /var/lib/dhcpcd/duid")
    HOSTS_ON_EXIT+=("rm -f '$lease'")
    ip -n "$INS" link set ic0 address 02:00:5e:00:0e:01
    local frames_before status=0
    frames_before=$(tx_packets "$STN" "$STN_IF")
    ip netns exec "$INS" timeout 40 dhcpcd --oneshot --ipv4only --noipv4ll --nobackground --debug \
        --script "$HOSTS_TMP/bound-hook" --timeout 15 ic0 >"$HOSTS_TMP/taken1.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "dhcpcd was bound to an address another device holds"
    grep -q "10.1.1.24 .*$OTHER_DEVICE_MAC\|$OTHER_DEVICE_MAC.*10.1.1.24" "$HOSTS_TMP/taken1.out" ||
        fail "dhcpcd did not find the other device: $(grep -i "arp\|decline" "$HOSTS_TMP/taken1.out")"
    [ "$(real_lab_said "ACK sent to $taken")" = 1 ] && [ "$(real_lab_said "OFFER sent to $taken")" = 1 ] ||
        fail "taken1 was offered or acked its address again: $(lab_log "$HOSTS_TMP/station.out" | grep -F taken1)"
    [ "$(real_lab_lines_with "ADDRESS IN USE: $taken declined 10.1.1.24, which another device on the network holds")" = 1 ] ||
        fail "the DECLINE was not said once: $(lab_log "$HOSTS_TMP/station.out" | grep -F taken1)"
    [ "$(real_lab_lines_with "$other")" -ge 1 ] || fail "the other device's MAC was not named: $(lab_log "$HOSTS_TMP/station.out" | grep -F taken1)"
    [ "$(real_lab_lines_with "$taken asks again for 10.1.1.24")" -le 1 ] || fail "the hold was said more than once a minute"
    [ "$(real_lab_lines_with "answers at its address")" = 0 ] || fail "the other device was taken for taken1"
    local frames=$(($(tx_packets "$STN" "$STN_IF") - frames_before)) counted
    counted=$(other_device_time_messages)
    [ "$counted" = 0 ] || fail "the other device got $counted time messages"
    echo "another device on 10.1.1.24: one OFFER and one ACK, the conflict said with $other, no time message there; $frames frames from the station in $(grep -c . "$HOSTS_TMP/station.out") lines"
    lab_log "$HOSTS_TMP/station.out" | grep -F "$taken" | sed 's/^/  /'

    # Behind a firewall that drops the probe silently (Windows' default),
    # and one that refuses it (firewalld's default): each holds its address
    # at once, and its clock follows within about 2 s.
    local after
    instrument_firewall drop
    dhcp_client_served silent 02:00:5e:00:0e:02 10.1.1.31 "$HOSTS_TMP/station.out" \
        busybox udhcpc -f -q -n -t 5 -T 1 -i ic0 -s "$HOSTS_TMP/bound-hook"
    after=$(answered_within "silent 02:00:5E:00:0E:02 10.1.1.31" 2.5)
    echo "a firewall that drops the probe: its holder found by ARP after $after s"
    instrument_firewall "reject with icmp type host-prohibited"
    dhcp_client_served refuse 02:00:5e:00:0e:03 10.1.1.32 "$HOSTS_TMP/station.out" \
        busybox udhcpc -f -q -n -t 5 -T 1 -i ic0 -s "$HOSTS_TMP/bound-hook"
    after=$(answered_within "refuse 02:00:5E:00:0E:03 10.1.1.32" 2.5)
    echo "a firewall that refuses it with host-prohibited: found after $after s"
    instrument_firewall none

    # A dhclient that remembers another address: told NAK, it starts over
    # at once with new exchanges, each answered at once.
    cat >"$HOSTS_TMP/restrt.leases" <<'LEASE'
lease {
  interface "ic0";
  fixed-address 10.1.1.50;
  option subnet-mask 255.255.255.0;
  option dhcp-server-identifier 10.1.1.100;
  option dhcp-lease-time 4294967295;
  renew never;
  rebind never;
  expire never;
}
LEASE
    local started bound_at
    started=$(now)
    dhcp_client_served restrt 02:00:5e:00:0e:04 10.1.1.33 "$HOSTS_TMP/station.out" \
        dhclient -1 -4 -v -sf "$HOSTS_TMP/bound-hook" -lf "$HOSTS_TMP/restrt.leases" -pf "$HOSTS_TMP/dhclient.pid" ic0
    [ -s "$HOSTS_TMP/dhclient.pid" ] && HOSTS_PIDS+=("$(cat "$HOSTS_TMP/dhclient.pid")")
    [ "$(real_lab_said "NAK sent to restrt 02:00:5E:00:0E:04 10.1.1.33: it asked for 10.1.1.50")" = 1 ] ||
        fail "the old address was not NAKed: $(lab_log "$HOSTS_TMP/station.out" | grep -F restrt)"
    read -r bound_at _ <"$HOSTS_TMP/bound"
    awk -v a="$started" -v b="$bound_at" 'BEGIN { exit !(b - a < 2) }' ||
        fail "dhclient was bound $(elapsed "$started" "$bound_at") s after it started, told NAK: its new exchange waited"
    echo "dhclient told NAK for its old address: bound $(elapsed "$started" "$bound_at") s after it started"

    # A flood of 3000 DISCOVERs with ever-new xids from a listed MAC, then a
    # stop within the minute: a few answers a second, and every request
    # passed over is counted, the rest of the count said at the stop.
    local dropped_before offers
    dropped_before=$(receive_buffer_errors)
    run_instrument --instrument-mac 02:00:5e:00:0e:05 --dhcp discover --repeat 3000 --reply-timeout 1 ||
        fail "the flood: $(cat "$HOSTS_TMP/instrument.out")"
    sleep 0.5
    stop_lab_within_1s "SIGTERM after the flood"
    offers=$(real_lab_said "OFFER sent to flood1 02:00:5E:00:0E:05 10.1.1.34")
    [ "$offers" -ge 1 ] && [ "$offers" -le 16 ] || fail "the flood got $offers OFFERs"
    local passed dropped
    passed=$(lab_log "$HOSTS_TMP/station.out" |
        sed -nE 's/^passed over ([0-9]+) requests? repeated within a second of one answered, in the last minute at most$/\1/p' |
        awk '{ n += $1 } END { print n + 0 }')
    dropped=$(($(receive_buffer_errors) - dropped_before))
    [ $((passed + offers + dropped)) = 3000 ] ||
        fail "of 3000 requests $offers were answered, $passed counted as passed over, $dropped dropped by the system: some were lost"
    echo "a flood of 3000 DISCOVERs stopped within its minute: $offers answered, $passed passed over and said, $dropped dropped by the system"
}
