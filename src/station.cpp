#include "station.h"

#include <cstdio>
#include <cstring>

char my_IP[kAddressTextSize] = STATION_MY_IP;
char agilent_IP[kAddressTextSize] = STATION_AGILENT_IP;
char name[kNameLen + 1] = STATION_NAME;
std::uint8_t mac[6] = {STATION_MAC_BYTES};

namespace {

StationValues values_of(const char* station_address, const char* instrument_address, const std::uint8_t* hardware,
                        const char* host_name) {
    StationValues v{};
    std::snprintf(v.station_address, sizeof v.station_address, "%s", station_address);
    std::snprintf(v.instrument_address, sizeof v.instrument_address, "%s", instrument_address);
    std::memcpy(v.instrument_mac, hardware, sizeof v.instrument_mac);
    std::snprintf(v.instrument_name, sizeof v.instrument_name, "%s", host_name);
    return v;
}

}  // namespace

StationValues station_values() { return values_of(my_IP, agilent_IP, mac, name); }
StationValues builtin_values() { return values_of(builtin_my_IP, builtin_agilent_IP, builtin_mac, builtin_name); }

void set_station_values(const StationValues& values) {
    std::memcpy(my_IP, values.station_address, sizeof my_IP);
    std::memcpy(agilent_IP, values.instrument_address, sizeof agilent_IP);
    std::memcpy(mac, values.instrument_mac, sizeof mac);
    std::memcpy(name, values.instrument_name, sizeof name);
}

void value_text(const StationValues& values, config::Value v, char (&out)[kValueTextSize]) {
    switch (v) {
        case config::kStationAddress: std::snprintf(out, sizeof out, "%s", values.station_address); break;
        case config::kInstrumentAddress: std::snprintf(out, sizeof out, "%s", values.instrument_address); break;
        case config::kInstrumentMac: rules::format_mac(values.instrument_mac, out); break;
        case config::kInstrumentName: std::snprintf(out, sizeof out, "%s", values.instrument_name); break;
        default: out[0] = '\0';
    }
}
