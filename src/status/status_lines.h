// The lab's record for a person: a first line that sums it up, as a
// monitoring check does (all well, or what needs attention), the station's
// lines, and one line per instrument. `station --status` prints them; the
// status page shows the first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status/status.h"
#include "table/table.h"

namespace lab {

// What the first line counts. An instrument is seen once it asked since the
// lab started; served once it has its address (BOOTP's reply, or DHCP's
// ACK with the address held); its clock is set once its three time
// messages went, or a time request of its was answered. Attention is what
// someone must act on: an address another device holds, another server's
// offer taken, an instrument served a while ago whose clock was not set, a
// hardware address the table does not list asking on the instruments'
// card, the station address on no card, this computer's clock not
// synchronised. An instrument that is off, or keeps its address and does
// not ask, is no trouble.
struct Summary {
    int count, seen, served, clock_set;
    int in_use, other_server, clock_not_set;
    long strangers;
    bool on_card;
    bool clock_unsynchronised;
    bool attention() const {
        return in_use + other_server + clock_not_set > 0 || strangers > 0 || !on_card || clock_unsynchronised;
    }
};
// How long after its request a served instrument's clock counts as not set.
constexpr std::int64_t kClockSetWithinUs = 30000000;
// The record `s` of table `t`, as of `now_ms` (the last hour's counts) and
// `written_us` (the wall clock when it was written).
Summary summarize(const Status& s, const Table& t, std::int64_t now_ms, std::int64_t written_us);

// The first line into `out`: "all well: ..." when every instrument is served
// with its clock set and nothing needs attention, "no trouble: ..." when
// nothing needs attention but not all are, "needs attention: ..." with what
// does; true unless something needs attention.
bool status_summary(const Status& s, const Table& t, std::int64_t now_ms, std::int64_t written_us, char* out,
                    std::size_t size);

// Every line `station --status` prints after the first, each ending in a
// newline, into `out`, the last hour counted to `now_ms`; the length, or 0
// when they do not fit.
std::size_t status_details(const Status& s, const Table& t, std::int64_t now_ms, char* out, std::size_t size);

// "2026-12-14 03:40:00 UTC", as a person reads a time.
void person_time(std::int64_t wall_us, char (&out)[kIsoTimeSize + 4]);

// An instrument's state in words: "bound by DHCP", "address in use", ...
const char* state_words(State s);

}  // namespace lab
