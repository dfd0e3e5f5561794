// The one station this tool serves: this computer, the instrument, and what
// the instrument is told. Built in on purpose: the tool takes no arguments.
// The values are chosen when the build is configured (cmake/StationConfig.cmake).
#pragma once

#include <cstdint>

#include "station_values.h"

inline constexpr char my_IP[] = STATION_MY_IP;            // this computer, on the instrument's network
inline constexpr char agilent_IP[] = STATION_AGILENT_IP;  // the address the instrument is given
inline constexpr char name[] = STATION_NAME;              // host name handed to the instrument
inline constexpr std::uint8_t mac[6] = {STATION_MAC_BYTES};

// The host name travels as exactly six bytes, without a terminator.
static_assert(sizeof(name) - 1 == 6, "the host name option carries six bytes");
