#include "station.h"

char my_IP[kAddressTextSize] = STATION_MY_IP;
char agilent_IP[kAddressTextSize] = STATION_AGILENT_IP;
char name[kNameLen + 1] = STATION_NAME;
std::uint8_t mac[6] = {STATION_MAC_BYTES};
