// A scriptable stand-in for the platform layer: it feeds chosen datagrams
// from chosen senders, fails any single call with a chosen error code, and
// records every call and every datagram sent, in order.
//
// All of it is plain data in one struct, so a test can place it in memory
// shared with a child process that runs the tool and exits.
#pragma once

#include <cstdint>

#include "net/net.h"

namespace fake {

enum Call {
    kStartup, kSocket, kBind, kRecv, kSend, kBroadcast, kClose, kCleanup, kSleep, kClock, kPktinfo, kStamps,
    kCallKinds
};

constexpr int kMaxIncoming = 1100;  // a flood's worth; only what a test writes is touched
constexpr int kMaxDatagram = 9216;  // longer than the tool's buffer, to test the cut
constexpr int kMaxFailures = 4;
constexpr int kMaxClockChanges = 4;
constexpr int kMaxEvents = 600;
constexpr int kEventText = 96;
constexpr int kMaxSent = 160;
constexpr int kMaxSentBytes = 512;
constexpr int kMaxSockets = 64;
constexpr int kFirstHandle = 3;
constexpr int kFirstEphemeralPort = 49152;

struct Incoming {
    int len;
    std::uint32_t from_addr;  // network order
    std::uint16_t from_port;  // host order
    std::int64_t at_ms;       // when it arrives, on the monotonic clock (for recv_within)
    int ifindex;              // the interface it arrives on (for recv_within)
    std::uint16_t to_port;    // the port it is sent to, host order; 0: 67, the lab's requests
    std::uint8_t bytes[kMaxDatagram];
};

// The fake's interfaces: index 2 holds the station address, 3 another network,
// 4 a card that takes the place of 2.
constexpr int kStationIfindex = 2;
constexpr int kOtherIfindex = 3;
constexpr int kNewIfindex = 4;
constexpr int kMaxAddressMoves = 6;

// From `at_ms` on, the station address is on interface `ifindex` (0: on none),
// and found duplicated on interface `duplicate_on` (0: on none).
struct AddressMove {
    std::int64_t at_ms;
    int ifindex;
    int duplicate_on = 0;
    int unusable_on = 0;  // set on that interface, which cannot use it yet (no link); 0: on none
};

struct Failure {
    Call call;
    int nth;  // 1 for the first call of that kind
    int error;
};

struct Event {
    Call call;
    char text[kEventText];
    long stdout_bytes;  // how much the console had shown when the call was made
};

struct Sent {
    std::int64_t at_ms;    // the monotonic clock when it was sent
    std::int64_t wall_us;  // the wall clock then
    bool ahead;            // sent while the tool ran ahead of the load
    int len;
    net::SockAddrIn local;
    net::SockAddrIn to;
    std::uint8_t bytes[kMaxSentBytes];
};

struct SocketState {
    bool open;
    bool bound;
    bool broadcast;
    net::SockAddrIn local;
    bool connected;
    net::SockAddrIn peer;
    std::int64_t sent_at;  // its last datagram; -1 for none
    int card;              // the interface it is tied to (bind_on_card); 0 for none
};
// From `at_ms` on, the device `mac` holds `addr`: a datagram sent there
// has the neighbour table resolve it to `mac`, and, unless its firewall
// drops it silently, comes back as an error (port unreachable, prohibited).
struct Answering {
    std::uint32_t addr;  // network order
    std::int64_t at_ms;
    std::uint8_t mac[6];
    bool errors;
    std::int64_t resolved_at;   // the table has it from then, a moment after a datagram went there; -1: not yet
    std::int64_t confirmed_at;  // the device last confirmed its entry then: each datagram there does while it holds it
    std::int64_t left_ms;       // it leaves the address then (its entry stays, stale); never by default
};
constexpr std::uint8_t kInstrumentMac[6] = {0x00, 0x01, 0xE6, 0x02, 0xE4, 0x51};
constexpr int kMaxAnswering = 8;

// From monotonic `at_us` on, the wall clock reads `by_us` more (a step of
// the computer's own time sync).
struct WallStep {
    std::int64_t at_us;
    std::int64_t by_us;
};
// From `at_ms` on, the system says this of the computer's own clock.
struct SyncChange {
    std::int64_t at_ms;
    net::ClockSync::State state;
};
// The first wait due to end at or after monotonic `at_us` ends `by_us` late,
// as on a busy machine; with `behind_load`, only a wait of a thread that
// does not run ahead of the load (ahead_of_load), as when other programs
// keep every core busy.
struct LateWake {
    std::int64_t at_us;
    std::int64_t by_us;
    bool done;
    bool behind_load = false;
};

struct Net {
    // The script.
    Incoming incoming[kMaxIncoming];
    int incoming_count;
    Failure failures[kMaxFailures];
    int failure_count;
    std::int64_t wall_at_zero_us;   // the wall clock when the monotonic clock reads 0; 0: none set
    WallStep wall_steps[kMaxClockChanges];
    int wall_step_count;
    LateWake late_wakes[kMaxClockChanges];
    int late_wake_count;
    SyncChange sync_changes[kMaxClockChanges];  // synchronised until the first
    int sync_change_count;
    std::int64_t clock_sync_takes_us;  // each look at the clock's sync keeps the tool this long (w32tm's run)
    net::PortHolder holder;            // what port_holder says; pid 0, unknown, by default
    net::FirewallFacts firewall;       // what firewall_facts says; none kept by default
    bool service_active;               // what station_service_active says
    bool neighbours_unknown;           // the neighbour table cannot be read (Wine)
    int throttling_refused;            // the error of an opt-out precise_waits' first call on says refused; 0: none
    bool ahead;                        // the tool runs ahead of the load now (ahead_of_load)
    bool ahead_refused;                // ahead_of_load is refused, as to a console run without the right
    int neighbour_reads;               // reads of the neighbour table, each of any number of addresses
    std::int64_t stop_at_ms;        // a stop is asked for then; -1 for never
    std::int64_t reload_at_ms[4];   // reloads are asked for then,
    char reload_text[4][512];       // just after this is written
    char reload_path[128];          // into this file, as an administrator would
    bool reload_quiet[4];           // written with no reload asked for: a save still going on
    int reload_count;
    std::uint32_t station_addr;     // held by kStationIfindex, unless moved
    std::uint32_t station_mask;     // its prefix there, network order
    AddressMove address_moves[kMaxAddressMoves];
    int address_move_count;
    Answering answering[kMaxAnswering];
    int answering_count;

    // The record.
    Event events[kMaxEvents];
    int event_count;
    Sent sent[kMaxSent];
    int sent_count;

    // Bookkeeping.
    int calls[kCallKinds];
    int next_incoming;
    int next_port;
    SocketState sockets[kMaxSockets];
    int socket_count;
    std::int64_t now_us;  // the monotonic clock, moved on by waits, and a microsecond by each wall clock reading
    std::int64_t busy_from_us;    // when the tool last came back from recv_within
    std::int64_t longest_busy_us; // the longest time it kept from recv_within since
    int clock_looks;      // calls of clock_sync
    bool stop_noted;
    int reloads_noted;  // of the script's writes
    int reloads_asked;
    int reloads_taken;
};

// Every call of the layer goes to this; a call with none set aborts.
extern Net* g_net;

// Script helpers.
void add_datagram(Net* n, const std::uint8_t* bytes, int len, const char* from_addr, std::uint16_t from_port);
void fail_call(Net* n, Call call, int nth, int error);
// The wall clock reads `unix_us` when the monotonic clock reads 0, and
// moves with it.
void set_wall_clock(Net* n, std::int64_t unix_us);
void step_wall_clock(Net* n, std::int64_t at_us, std::int64_t by_us);
void wake_late(Net* n, std::int64_t at_us, std::int64_t by_us, bool behind_load = false);
// From `at_ms` on, the computer's own clock is in `state`: "maximum error
// 1.0 ms" when synchronised, "maximum error 16 s or more" when not, and
// "adjtimex failed with error code 1" when unknown.
void clock_sync_from(Net* n, std::int64_t at_ms, net::ClockSync::State state);
// A datagram for recv_within: it arrives at `at_ms` on interface `ifindex`.
void add_arrival(Net* n, const std::uint8_t* bytes, int len, const char* from_addr, std::uint16_t from_port,
                 std::int64_t at_ms, int ifindex);

// A time request (or any datagram) to port 123 of the station address:
// it arrives at `at_ms` on interface `ifindex`. The fake stamps its arrival
// with the wall clock then.
void add_time_request(Net* n, const std::uint8_t* bytes, int len, const char* from_addr, std::int64_t at_ms,
                      int ifindex = kStationIfindex);

// The host at `addr` answers at its address from `at_ms` on.
void answers_from(Net* n, const char* addr, std::int64_t at_ms, const std::uint8_t* mac = kInstrumentMac,
                  bool errors = true);
// The station address goes to `ifindex` (0: away) at `at_ms`.
void move_address(Net* n, std::int64_t at_ms, int ifindex);
// At `at_ms`, the system finds another device holding the station address
// on interface `ifindex`, and stops using it there.
void duplicate_address(Net* n, std::int64_t at_ms, int ifindex);
// From `at_ms` on, the station address is set on interface `ifindex` only,
// which cannot use it yet (a card without its link, on Windows).
void address_without_link(Net* n, std::int64_t at_ms, int ifindex);

// "10.1.1.100:67"
const char* endpoint_text(const net::SockAddrIn& a, char* buf, int size);

}  // namespace fake
