// The one station a run serves: this computer, the instrument, and what the
// instrument is told. The build chooses the built-in values
// (cmake/StationConfig.cmake); a run's options may override them before the
// run begins (options.cpp), and nothing changes them afterwards.
#pragma once

#include <cstdint>

#include "config_rules.h"
#include "config_values.h"
#include "station_values.h"

// The built-in configuration, as the build was configured.
inline constexpr char builtin_my_IP[] = STATION_MY_IP;
inline constexpr char builtin_agilent_IP[] = STATION_AGILENT_IP;
inline constexpr char builtin_name[] = STATION_NAME;
inline constexpr std::uint8_t builtin_mac[6] = {STATION_MAC_BYTES};
inline constexpr char station_version[] = STATION_VERSION;

// Room for the longest dotted address, 255.255.255.255, and its terminator.
constexpr int kAddressTextSize = 16;
constexpr int kNameLen = 6;

// The run's configuration: the built-in values unless an option gave others.
extern char my_IP[kAddressTextSize];       // this computer, on the instrument's network
extern char agilent_IP[kAddressTextSize];  // the address the instrument is given
extern char name[kNameLen + 1];            // host name handed to the instrument
extern std::uint8_t mac[6];                // the only hardware address served

// The station configuration as a mode other than the single run is given
// it: its own copy, so that it reads none of the run's state.
struct StationValues {
    char station_address[kAddressTextSize];
    char instrument_address[kAddressTextSize];
    std::uint8_t instrument_mac[6];
    char instrument_name[kNameLen + 1];
};

// The run's configuration as it stands, once the options have passed.
StationValues station_values();
// The build's, which a run has unless its options say otherwise.
StationValues builtin_values();
// Makes `values` the run's configuration: only before the run begins.
void set_station_values(const StationValues& values);

// Value `v` of `values` as text, as an option gives it and the service
// keeps it ("" for the table, which is not among them).
constexpr std::size_t kValueTextSize = rules::kMacTextSize;
void value_text(const StationValues& values, config::Value v, char (&out)[kValueTextSize]);

// The host name travels as exactly six bytes, without a terminator.
static_assert(sizeof(name) - 1 == 6, "the host name option carries six bytes");
static_assert(sizeof(builtin_name) == sizeof(name), "the built-in host name is six characters");
static_assert(sizeof(builtin_my_IP) <= kAddressTextSize && sizeof(builtin_agilent_IP) <= kAddressTextSize);
