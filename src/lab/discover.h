// Discovery: which hardware addresses ask for an address on this computer's
// networks, each named once with a line for the lab's table. Sends nothing.
#pragma once

#include "station.h"

namespace lab {

// Listens on port 67 for `seconds` (0: until a stop is asked for) and prints
// one line for each hardware address that asks, with a table line in
// `station`'s /24, then a summary. The exit
// status: 0, or 1 when port 67 cannot be bound.
int discover(const StationValues& station, int seconds);

}  // namespace lab
