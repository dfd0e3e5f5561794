// The lab's state as a person or a monitoring tool sees it: each
// instrument's state, when it last asked and how, its time messages, the
// last problem said of it; and the station's address, card, clock and
// table. The server keeps it as it works; the status file and page are made
// from it. Fixed-size, no heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/table.h"

namespace lab {

enum class State : std::uint8_t {
    kNotSeen,       // has not asked since the lab started
    kServedBootp,   // given its BOOTP reply
    kOffered,       // given a DHCP OFFER
    kWaitedFor,     // ACKed; its time messages wait until it holds its address
    kBound,         // ACKed and holding its address (or waited for long enough)
    kAddressInUse,  // another device holds its address
    kOtherServer,   // took another DHCP server's offer
    kReleased,      // gave its address back
    kStates
};
// The state's name in the status file: "not_seen", "served_bootp", ...
const char* state_name(State s);
// Whether the state needs someone's attention.
bool needs_attention(State s);

// How an instrument last asked: BOOTP, or a DHCP message type (1 to 8).
constexpr std::uint8_t kAskedBootp = 0;
// "BOOTP", "DHCPDISCOVER", ..., "DHCP" for a type without a name.
const char* asked_name(std::uint8_t how);

constexpr std::size_t kProblemSize = 320;

struct InstrumentStatus {
    State state;
    std::int64_t last_asked_us;  // on the wall clock; 0 for never
    std::uint8_t asked_how;
    std::uint8_t time_messages;        // sent since that request, of 3
    std::int64_t last_second;          // the Unix second the last one carried; 0 for none
    bool other_known;                  // another device's hardware address at its address
    std::uint8_t other_mac[6];
    char problem[kProblemSize];        // the last problem said of it; "" for none
    long time_requests;                // its time requests answered
    std::int64_t last_time_request_us; // the last one answered, on the wall clock; 0 for none
    // Since the lab started, for the metrics (not in the status file): its
    // requests by how they asked (kAskedBootp, then each DHCP type), the
    // answers sent to it, and its time messages sent.
    long requests[9];
    long answers;
    long time_messages_total;
};

// Whether the lab answers time requests at the station address.
enum class TimeServing : std::uint8_t {
    kOff,        // not now: the address is on no card, or the port cannot be bound
    kAnswering,
    kHeld,       // another program holds port 123 there, and answers them
};
// "answering", "held by another program", "off".
const char* time_serving_name(TimeServing t);

// Counts of the last hour, a minute at a time.
struct HourCount {
    static constexpr int kMinutes = 60;
    std::int64_t minute[kMinutes];  // which minute (monotonic ms / 60000) each slot counts
    long count[kMinutes];
    void add(std::int64_t now_ms, long n = 1);
    long total(std::int64_t now_ms) const;
};

// The last lines of the log, oldest first.
struct LogTail {
    static constexpr int kLines = 12;
    static constexpr std::size_t kLineSize = 400;
    char lines[kLines][kLineSize];
    int next;   // where the next line goes
    int count;  // lines kept, up to kLines
    void add(const char* line);
    const char* line(int i) const { return lines[(next - count + i + kLines) % kLines]; }
};

// A hardware address the table does not list that asked on the instruments'
// card: most likely the instrument itself, under another MAC than the
// table's. Kept so that the status shows it with what to do.
struct Stranger {
    std::uint8_t mac[6];
    std::uint8_t asked_how;        // as InstrumentStatus's
    long count;                    // its requests since the lab started
    std::int64_t last_asked_us;    // on the wall clock
    char table_line[48];           // a line ready for the table; "" where the /24 has no address left
};
// The strangers kept: the most recent, those heard from least recently
// giving way.
constexpr int kStrangersKept = 8;
// Counts `mac`'s request (how it asked, when, the table line offered to it
// where `line` is not nullptr) in `kept`, of `*count`.
void note_stranger(Stranger* kept, int* count, const std::uint8_t* mac, std::uint8_t asked_how, std::int64_t wall_us,
                   const char* line);

// What serves stranger `s` of a lab that serves `table_path`, into `out`: for
// a lab of one (kValuesSource), the install for its hardware address
// (Windows: the package, as the build names it, with `version`; Debian: the
// service's options); for a table, its line to add.
void stranger_remedy(const Stranger& s, const char* table_path, const char* version, char* out, std::size_t size);

// The station's clock: synchronised, not, or unknown.
constexpr int kClockUnknown = -1;

struct Status {
    char version[32];
    std::int64_t started_us;  // on the wall clock
    char address[kAddressTextSize];
    char interface[64];       // the card that holds the address; "" while none does
    int clock;                // 1 synchronised, 0 not, kClockUnknown
    bool isolated_network;    // its network isolated on purpose (--isolated-network): its clock, not
                              // synchronised, is the instruments' reference, and no one's to act on
    char table_path[4096];
    std::int64_t table_read_us;
    HourCount strangers;      // requests of hardware addresses the table does not list, on the instruments' card
    Stranger stranger[kStrangersKept];  // those addresses, the most recent
    int stranger_count;
    HourCount passed;         // requests passed over
    TimeServing time_server;
    char time_holder[96];     // the program that holds port 123, where known: "chronyd (process 812)"
    int time_stratum;         // the stratum the answers give
    long time_requests_unlisted;  // time requests answered from addresses the table does not list
    int count;                // instruments, as the table served lists them
    InstrumentStatus instruments[kMaxInstruments];
    LogTail log;
};

// The station's clock in words: "synchronised", "NOT synchronised", "of
// unknown state", or, on a network isolated on purpose, that it is not
// synchronised and why that is in order.
const char* clock_words(const Status& s);

// The page beside the status file: FILE without ".json", then ".html".
bool status_page_path(const char* file, char* page, std::size_t size);

// Whether the status is written now: the first time; when the record
// changed and a second has passed since the last write; when 30 s have,
// so that a reader sees that the lab still runs; and at the stop.
constexpr std::int64_t kWriteAtMostEveryMs = 1000;
constexpr std::int64_t kWriteAliveMs = 30000;
// A change waits for a quiet moment this long at most; so does the write
// that tells that the lab still runs, after its 30 s.
constexpr std::int64_t kWriteOverdueMs = 5000;
bool status_write_overdue(bool changed, std::int64_t since_change_ms, std::int64_t since_write_ms);
bool status_write_due(bool written_once, bool changed, std::int64_t since_ms, bool running);

// A fresh record for `count` instruments, none seen yet.
void start_status(Status* s, int count);

// Formats `wall_us` (microseconds since 1970 UTC) as ISO 8601 UTC,
// "2026-12-14T03:40:00Z", into `out` (21 bytes).
constexpr std::size_t kIsoTimeSize = 21;
void iso_time(std::int64_t wall_us, char (&out)[kIsoTimeSize]);

}  // namespace lab
