#include "station.h"

#include <cstring>

char my_IP[kAddressTextSize] = STATION_MY_IP;
char agilent_IP[kAddressTextSize] = STATION_AGILENT_IP;
char name[kNameLen + 1] = STATION_NAME;
std::uint8_t mac[6] = {STATION_MAC_BYTES};

StationValues station_values() {
    StationValues v{};
    std::memcpy(v.station_address, my_IP, sizeof my_IP);
    std::memcpy(v.instrument_address, agilent_IP, sizeof agilent_IP);
    std::memcpy(v.instrument_mac, mac, sizeof mac);
    std::memcpy(v.instrument_name, name, sizeof name);
    return v;
}
