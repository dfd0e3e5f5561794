# dnsmasq as the benchmarks' reference BOOTP server, on the wire tests'
# hosts (tests/wire/hosts.sh, sourced first).

# wait_port67: until something in the station's namespace listens on port
# 67, 10 s at most.
wait_port67() {
    local tenths=100
    until [ -n "$(ip netns exec "$STN" ss -Hlun 'sport = :67')" ] || [ "$tenths" -eq 0 ]; do
        sleep 0.1
        tenths=$((tenths - 1))
    done
}

# start_dnsmasq HOST...: dnsmasq on the station's interface, serving each
# HOST ("MAC,ADDRESS,NAME") as a static BOOTP host with the options the tool
# hands out; STATION_PID is its pid.
start_dnsmasq() {
    local hosts=() host
    for host; do hosts+=("--dhcp-host=$host"); done
    ip netns exec "$STN" dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null --port=0 \
        --interface="$STN_IF" --bind-interfaces --dhcp-range=10.1.1.101,static,255.255.255.0 "${hosts[@]}" \
        --dhcp-option=1,255.255.255.0 --dhcp-option=13,1 --dhcp-option=145,100 --dhcp-option=146,1 \
        --dhcp-option=147,1 --dhcp-leasefile="$HOSTS_TMP/leases" --pid-file="$HOSTS_TMP/dnsmasq.pid" --user=root \
        --log-facility=- --log-dhcp >"$HOSTS_TMP/dnsmasq.log" 2>&1 &
    STATION_PID=$!
    HOSTS_PIDS+=("$STATION_PID")
    wait_port67
}
