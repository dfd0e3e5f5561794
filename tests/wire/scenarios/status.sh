# Sourced by ../scenarios.sh.
# What the lab sees: its status file, --status's lines and exit status, and
# the page in a browser, for a lab with instruments in several states.

# A BOOTP instrument, a DHCP one (udhcpc) and one that never asks.
STATUS_TABLE=$'00:01:E6:02:E4:51 10.1.1.101 instr1\n02:00:5e:00:0d:01 10.1.1.11 udhcpc\n02:00:5e:00:0d:07 10.1.1.17 never3\n'

# json_field FILE EXPRESSION: EXPRESSION (Python, over the document d) of
# the status file FILE, as text.
json_field() { python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }

# browse PAGE OUT: Chromium, headless, in a network namespace of its own
# with no way out, shows PAGE: its DOM in OUT.dom, a screenshot in OUT.png.
browse() {
    local page=$1 out=$2 ns=${STN/wire-stn-/wire-web-}
    ip netns add "$ns"
    HOSTS_ON_EXIT+=("ip netns del '$ns' 2>/dev/null")
    local flags=(--headless=new --no-sandbox --disable-gpu --no-first-run --no-default-browser-check
        --disable-background-networking --disable-component-update --disable-sync --disable-extensions
        --user-data-dir="$HOSTS_TMP/chromium")
    ip netns exec "$ns" timeout 60 chromium "${flags[@]}" --dump-dom "file://$page" >"$out.dom" 2>"$out.err" ||
        { cat "$out.err"; fail "chromium could not show the page"; }
    ip netns exec "$ns" timeout 60 chromium "${flags[@]}" --hide-scrollbars --window-size=1300,420 \
        --screenshot="$out.png" "file://$page" >/dev/null 2>>"$out.err" || fail "chromium made no screenshot"
    # A window 1280 pixels wide shows it all; a narrower one wraps it. A copy
    # of the page, whose script (the page itself allows none) puts how far
    # it would scroll sideways in its title.
    sed -e '/Content-Security-Policy/d' -e '/http-equiv="refresh"/d' \
        -e 's|</body>|<script>document.title = "sideways " + (document.documentElement.scrollWidth - window.innerWidth)</script></body>|' \
        "$page" >"$out.fit.html"
    local width sideways
    for width in 1280 800; do
        sideways=$(ip netns exec "$ns" timeout 60 chromium "${flags[@]}" --hide-scrollbars --window-size=$width,800 \
            --dump-dom "file://$out.fit.html" 2>>"$out.err" | sed -n 's|.*<title>sideways \(-\{0,1\}[0-9]*\)</title>.*|\1|p')
        [ -n "$sideways" ] && [ "$sideways" -le 0 ] ||
            fail "the page scrolls sideways in a window $width pixels wide (by ${sideways:-?} pixels)"
    done
    ip netns del "$ns"
}

# metrics_served: the lab's metrics, beside its status, as the monitoring of
# a lab's IT reads them.
metrics_served() {
    local metrics=$HOSTS_TMP/lab/station.prom
    command -v promtool >/dev/null || skip "needs promtool (prometheus)"
    command -v prometheus-node-exporter >/dev/null || skip "needs prometheus-node-exporter"
    [ -s "$metrics" ] || fail "the lab wrote no metrics"
    local lint
    lint=$(promtool check metrics <"$metrics" 2>&1) || fail "promtool check metrics: $lint"
    [ -z "$lint" ] || fail "promtool check metrics says: $lint"
    local beside
    beside=$(ls "$HOSTS_TMP/lab" | grep -v '^station\.prom$' | grep '\.prom$' || true)
    [ -z "$beside" ] || fail "a file beside the metrics ends in .prom: $beside"
    ip netns exec "$STN" prometheus-node-exporter --web.listen-address=127.0.0.1:9100 --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory="$HOSTS_TMP/lab" >"$HOSTS_TMP/node-exporter.out" 2>&1 &
    local exporter=$!
    HOSTS_PIDS+=("$exporter")
    scraped() {
        ip netns exec "$STN" python3 -c 'import urllib.request, sys; sys.stdout.write(urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=2).read().decode())' \
            >"$HOSTS_TMP/scraped" 2>/dev/null
    }
    wait_until 10 scraped || fail "node_exporter did not serve: $(cat "$HOSTS_TMP/node-exporter.out")"
    grep -qxF 'station_instrument_state{address="10.1.1.101",mac="00:01:E6:02:E4:51",name="instr1",state="served_bootp"} 1' "$HOSTS_TMP/scraped" &&
        grep -qxF 'station_time_messages_sent_total{address="10.1.1.101",mac="00:01:E6:02:E4:51",name="instr1"} 3' "$HOSTS_TMP/scraped" &&
        grep -qxF 'station_up 1' "$HOSTS_TMP/scraped" &&
        ! grep -qx 'node_textfile_scrape_error 1' "$HOSTS_TMP/scraped" ||
        { grep -E "^station_(up|time_messages)|scrape_error" "$HOSTS_TMP/scraped"; fail "node_exporter does not serve the lab's metrics"; }
    kill "$exporter"
    wait "$exporter" 2>/dev/null || true
    forget_pid "$exporter"
    echo "the metrics: promtool finds nothing to say, node_exporter's textfile collector serves them"
}

scenario_lab_status() {
    command -v busybox >/dev/null || skip "needs busybox (udhcpc)"
    command -v chromium >/dev/null || skip "needs chromium"
    command -v python3 >/dev/null || skip "needs python3"
    hosts_up
    write_bound_hook
    local file=$HOSTS_TMP/lab/status.json page=$HOSTS_TMP/lab/status.html
    mkdir "$HOSTS_TMP/lab"
    lab_serving "$STATUS_TABLE" 3 --status-file "$file" --metrics-file "$HOSTS_TMP/lab/station.prom"
    wait_until 3 test -s "$file" || fail "the lab wrote no status at its start"
    [ "$(json_field "$file" 'd["instruments"][0]["state"]')" = not_seen ] || fail "at the start: $(cat "$file")"

    run_instrument || fail "the BOOTP instrument was not served"
    dhcp_client_served udhcpc 02:00:5e:00:0d:01 10.1.1.11 "$HOSTS_TMP/station.out" \
        busybox udhcpc -f -q -n -t 5 -T 1 -i "$INS_IF" -s "$HOSTS_TMP/bound-hook"
    local status=0
    run_instrument --instrument-mac 02:00:5e:99:00:01 --reply-timeout 1 || status=$?
    [ "$status" -ne 0 ] || fail "the stranger was answered"
    sleep 1.5  # written at most once a second

    # The file: whole JSON, each instrument in its state, the stranger counted.
    local states
    states=$(json_field "$file" '" ".join(i["name"] + "=" + i["state"] for i in d["instruments"])')
    [ "$states" = "instr1=served_bootp udhcpc=bound never3=not_seen" ] || fail "the states: $states"
    [ "$(json_field "$file" 'd["instruments"][0]["time_messages_sent"], d["instruments"][1]["time_messages_sent"]')" = "(3, 3)" ] ||
        fail "the time messages: $(cat "$file")"
    [ "$(json_field "$file" 'd["instruments"][1]["asked_by"]')" = DHCPREQUEST ] || fail "how udhcpc asked: $(cat "$file")"
    [ "$(json_field "$file" 'd["instruments"][2]["last_asked"]')" = None ] || fail "never3 asked: $(cat "$file")"
    [ "$(json_field "$file" 'd["station"]["interface"], d["station"]["strangers_last_hour"] >= 1, d["running"], d["pid"]')" = \
        "('$STN_IF', True, True, $STATION_PID)" ] || fail "the station: $(cat "$file")"
    [ "$(stat -c %a "$file")" = 644 ] || fail "the file's mode is $(stat -c %a "$file")"
    echo "the file: $states, the stranger counted, the station on $STN_IF"

    # The stranger, kept with what serves it.
    [ "$(json_field "$file" 'd["strangers"][0]["mac"], d["strangers"][0]["asked_by"], d["strangers"][0]["to_serve_it"].startswith("add to the table: 02:00:5E:99:00:01 10.1.1.")')" = \
        "('02:00:5E:99:00:01', 'BOOTP', True)" ] || fail "the stranger in the file: $(cat "$file")"
    # --status: the stranger at the instruments' card needs attention, and
    # this computer's clock too where the host keeps it unsynchronised.
    local synchronised first clock=""
    synchronised=$(json_field "$file" 'd["station"]["clock_synchronised"]')
    [ "$synchronised" = False ] && clock=", this computer's clock not synchronised"
    status=0
    "$STATION" --status --status-file "$file" >"$HOSTS_TMP/status.out" 2>&1 || status=$?
    first=$(head -1 "$HOSTS_TMP/status.out")
    [[ $first =~ ^needs\ attention:\ [0-9]+\ requests?\ in\ the\ last\ hour\ from\ hardware\ addresses\ the\ table\ does\ not\ list"$clock"$ ]] ||
        fail "--status said: $first"
    [ "$status" = 1 ] || fail "--status exited $status, expected 1"
    grep -qE "^instr1 00:01:E6:02:E4:51 10.1.1.101: served by BOOTP, asked .* by BOOTP, 3 of 3 time messages " "$HOSTS_TMP/status.out" &&
        grep -qE "^udhcpc 02:00:5E:00:0D:01 10.1.1.11: bound by DHCP, asked .* by DHCPREQUEST, 3 of 3 time messages " "$HOSTS_TMP/status.out" &&
        grep -qxF "never3 02:00:5E:00:0D:07 10.1.1.17: not seen since the start" "$HOSTS_TMP/status.out" &&
        grep -qxF "station: 10.1.1.100 on $STN_IF" "$HOSTS_TMP/status.out" ||
        { cat "$HOSTS_TMP/status.out"; fail "--status's lines"; }
    echo "--status: \"$first\", status $status; a line for each instrument"

    # The metrics: promtool finds nothing to say of them, and node_exporter's
    # textfile collector, on loopback in the station's namespace, serves them.
    metrics_served
    # The page, in a browser that may reach nothing: every instrument with
    # its state, nothing it could fetch.
    browse "$page" "$HOSTS_TMP/page"
    local dom=$HOSTS_TMP/page.dom
    grep -qF '<tr class="served_bootp" data-state="served_bootp"><td class="name">instr1</td>' "$dom" &&
        grep -qF '<tr class="bound" data-state="bound"><td class="name">udhcpc</td>' "$dom" &&
        grep -qF '<tr class="not_seen" data-state="not_seen"><td class="name">never3</td>' "$dom" ||
        { cat "$dom"; fail "the page does not show each instrument in its state"; }
    grep -qE '<tr class="stranger"><td class="mac">02:00:5E:99:00:01</td><td>.*</td><td>[0-9]+</td><td class="remedy">add to the table: 02:00:5E:99:00:01 10\.1\.1\.[0-9]+ [a-z0-9-]+</td></tr>' "$dom" ||
        { cat "$dom"; fail "the page does not show the stranger with its line"; }
    grep -qF "Content-Security-Policy\" content=\"default-src 'none'" "$dom" || fail "the page lets itself fetch"
    ! grep -qiE '<(script|img|link|iframe|object|embed)|(src|href|action)=|url\(|@import' "$dom" ||
        fail "the page refers to something: $(grep -oiE '<(script|img|link|iframe|object|embed)|(src|href|action)=|url\(|@import' "$dom" | head -3)"
    cp "$HOSTS_TMP/page.png" "$BUILD/status-page.png"
    echo "the page in Chromium: each instrument with its state, nothing to fetch, no sideways scrolling at 1280 or" \
        "800 pixels; its picture in $BUILD/status-page.png"

    # Stopped: no lab runs, and --status says so, with the lab's last record.
    stop_lab_within_1s "SIGTERM"
    status=0
    "$STATION" --status --status-file "$file" >"$HOSTS_TMP/status.out" 2>&1 || status=$?
    [ "$status" = 1 ] && grep -qE "^station: no lab is running: the lab that wrote $file stopped at " "$HOSTS_TMP/status.out" ||
        { cat "$HOSTS_TMP/status.out"; fail "--status after the stop exited $status"; }
    echo "stopped: --status says that no lab is running, status 1"
}
