// The lab's record for a person: a first line that sums it up, as a
// monitoring check does (all well, or what needs attention), the station's
// lines, and one line per instrument. `station --status` prints them; the
// status page shows the first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lab/status.h"
#include "lab/table.h"

namespace lab {

// The first line into `out`; true when all is well: no address in use, the
// station address on a card, this computer's clock not known to be
// unsynchronised.
bool status_summary(const Status& s, const Table& t, char* out, std::size_t size);

// Every line `station --status` prints after the first, each ending in a
// newline, into `out`, the last hour counted to `now_ms`; the length, or 0
// when they do not fit.
std::size_t status_details(const Status& s, const Table& t, std::int64_t now_ms, char* out, std::size_t size);

// An instrument's state in words: "bound by DHCP", "address in use", ...
const char* state_words(State s);

}  // namespace lab
