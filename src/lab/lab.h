// The lab: one station serving a table of instruments at once, from one
// listening socket and a schedule, until it is asked to stop. Each
// instrument gets the reply a single run for it would send, then its three
// time messages at the whole seconds from 1, 3 and 6 s after that reply,
// whatever the others do.
#pragma once

#include "table/table.h"

namespace lab {

// What the options choose for a lab, beside its table.
struct Choices {
    const char* status_path = nullptr;         // its status goes there, and its page beside it; nullptr: none
    bool time_only_when_synchronised = false;  // time requests answered only while the clock is synchronised
    const char* metrics_path = nullptr;        // its metrics go there; nullptr: none
    bool isolated_network = false;             // its network isolated on purpose: an unsynchronised clock is no fault
};

// Serves `table`, read from `path` (which a reload reads again), as
// `station`'s station address, until a stop is asked for. With `path`
// nullptr, a lab of one: the one instrument of `station`'s own values,
// which the lab names as kValuesSource, and which no reload changes.
// Every event is one line on standard output; its status, page and metrics
// go where `choices` say, as they change. It answers the instruments' time
// requests at port 123 of the station address. The exit status: 0 after a
// stop, 1 when the station cannot serve at all.
int serve(const StationValues& station, const char* path, const Table& table, const Choices& choices = Choices{});

}  // namespace lab
