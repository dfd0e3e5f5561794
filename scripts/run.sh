#!/usr/bin/env bash
# Builds the tool and runs it. Binding port 67 needs root or the
# CAP_NET_BIND_SERVICE capability: see docs/manual.md. The station configuration
# comes from the environment (STATION_ADDRESS, INSTRUMENT_ADDRESS,
# INSTRUMENT_MAC, INSTRUMENT_NAME), the default build's where unset.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

need_packages cmake g++ make
mapfile -d '' config < <(station_config_args)
cmake -S . -B build/tool -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${config[@]}" >/dev/null
cmake --build build/tool --target station -j"$(build_jobs)" >/dev/null
exec ./build/tool/station "$@"
