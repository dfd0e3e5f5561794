#!/usr/bin/env bash
# Shows a whole exchange without the instrument: the tool runs in a throwaway
# station namespace (10.1.1.100/24), the simulated instrument in another,
# joined by a veth pair; both are removed at the end. Needs root. Takes the
# station configuration from the environment, as scripts/run.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || { echo "The demo makes network namespaces: run it as root (sudo bash scripts/demo.sh)." >&2; exit 1; }

need_packages cmake g++ make iproute2
mapfile -d '' config < <(station_config_args)
cmake -S . -B build/tool -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${config[@]}" >/dev/null
cmake --build build/tool --target station instrument_sim -j"$(build_jobs)" >/dev/null
# The simulated instrument expects what the build was configured with.
sim_config=()
for var in "${STATION_CONFIG_VARIABLES[@]}"; do
    sim_config+=("--$(tr 'A-Z_' 'a-z-' <<<"$var")" "$(station_config_value build/tool "$var")")
done

. tests/wire/hosts.sh
hosts_up --station-address "$(station_config_value build/tool STATION_ADDRESS)" \
    --instrument-mac "$(station_config_value build/tool INSTRUMENT_MAC)"
echo "Station $STN ($HOSTS_STATION_ADDRESS/24 on $STN_IF) and instrument $INS ($HOSTS_INSTRUMENT_MAC on $INS_IF)."
echo
in_station_background build/tool/station
wait_for_text "$HOSTS_TMP/station.out" "Listening on computer port 67" 10
sim_status=0
ip netns exec "$INS" build/tool/instrument_sim --interface "$INS_IF" --foreign 1 "${sim_config[@]}" >"$HOSTS_TMP/instrument.out" 2>&1 ||
    sim_status=$?
wait_station 15

echo "==== the tool's console (exit status $STATION_STATUS)"
cat "$HOSTS_TMP/station.out"
echo
echo
echo "==== the simulated instrument's report (exit status $sim_status)"
cat "$HOSTS_TMP/instrument.out"
[ "$STATION_STATUS" -eq 0 ] && [ "$sim_status" -eq 0 ]
