# What the benchmarks share: the Release build, the wire tests' hosts, the
# report, and dnsmasq as the reference BOOTP server. Sourced from the
# project's root, after scripts/lib.sh.

# bench_up TARGET...: builds the tool and TARGETs into $B, brings the hosts
# up, and starts the report $OUT, which `say` adds to.
bench_up() {
    need_packages cmake g++ make iproute2 dnsmasq-base valgrind
    cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build/bench --target station instrument_sim "$@" -j"$(build_jobs)" >/dev/null
    B=$PWD/build/bench
    . tests/wire/hosts.sh
    hosts_up
    OUT=$HOSTS_TMP/results.md
    : >"$OUT"
}
say() { printf '%s\n' "$*" | tee -a "$OUT"; }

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

# start_capture SECONDS: the station's side of the wire (bench/capture.cpp),
# into $HOSTS_TMP/capture; end_capture waits for it.
start_capture() {
    ip netns exec "$STN" "$B/capture" "$STN_IF" "$1" >"$HOSTS_TMP/capture" &
    CAPTURE=$!
    HOSTS_PIDS+=("$CAPTURE")
    wait_for_text "$HOSTS_TMP/capture" capturing 10
}
end_capture() {
    wait "$CAPTURE" || true
    forget_pid "$CAPTURE"
}

# p50 and maximum of the numbers on standard input, and their count
p50_max() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f %d\n", v[int((NR + 1) / 2)], v[NR], NR }'; }
# p50, p99 and maximum of the numbers on standard input, and their count
p50_p99_max() {
    sort -n | awk '{ v[NR] = $1 } END { p = int(NR * 0.99); if (p < NR * 0.99) p++
        printf "%.3f %.3f %.3f %d\n", v[int((NR + 1) / 2)], v[p], v[NR], NR }'
}
met() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "missed"; fi; }

# burst TABLE [SIM OPTIONS]: every instrument of TABLE asks at once (the
# simulated instrument acting as all of them), its report in
# $HOSTS_TMP/burst.out; then they are powered off.
burst() {
    local table=$1
    shift
    ip netns exec "$INS" "$B/instrument_sim" --interface "$INS_IF" --table "$table" "$@" >"$HOSTS_TMP/burst.out" ||
        { cat "$HOSTS_TMP/burst.out" >&2; return 1; }
    ip -n "$INS" addr flush dev "$INS_IF"  # powered off: the instruments forget their addresses
}
# full_table FILE: a table of every host of the /24 but the station, 253
# instruments, into FILE.
full_table() {
    local host
    for host in $(seq 1 254); do
        [ "$host" -eq 100 ] || printf '02:00:5E:20:00:%02X 10.1.1.%d fu-%03d\n' "$host" "$host" "$host"
    done >"$1"
}

# start_lab TABLE: the tool serving TABLE, writing its status as the
# services do.
start_lab() {
    in_station_background "$B/station" --instruments "$1" --status-file "$HOSTS_TMP/status.json"
    wait_for_text "$HOSTS_TMP/station.out" "station: serving" 10
}
# start_dnsmasq_table TABLE: dnsmasq with TABLE's instruments as its static hosts.
start_dnsmasq_table() {
    local hosts=() mac address name
    while read -r mac address name; do hosts+=("$mac,$address,$name"); done <"$1"
    start_dnsmasq "${hosts[@]}"
}

# heap_of TABLE COMMAND...: the heap allocations (valgrind) of a whole lab
# serving TABLE while COMMAND runs.
heap_of() {
    in_station_background valgrind --log-file="$HOSTS_TMP/valgrind.log" "$B/station" --instruments "$1" \
        --status-file "$HOSTS_TMP/status.json"
    shift
    wait_for_text "$HOSTS_TMP/station.out" "station: serving" 30
    "$@"
    kill -TERM "$STATION_PID"
    wait_station 30
    ip -n "$STN" neigh flush dev "$STN_IF"  # as stop_station leaves the next run
    grep -o 'total heap usage: [0-9,]* allocs' "$HOSTS_TMP/valgrind.log" | sed 's/total heap usage: //'
}
