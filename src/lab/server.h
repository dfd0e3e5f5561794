// The lab's state and its parts, shared by the files that do its work:
// what it keeps of each instrument, and the server that holds it all.
#pragma once

#include <cstdint>

#include "bootp/bootp.h"
#include "dhcp/dhcp.h"
#include "lab/lab.h"
#include "lab/pace.h"
#include "lab/quiet.h"
#include "status/status.h"
#include "status/status_file.h"
#include "lab/suggest.h"
#include "table/table.h"
#include "lab/time_server.h"
#include "net/net.h"
#include "ntp/ntp.h"

namespace lab {
namespace serving {

// After its reply, an instrument's time messages are due as a single run
// sends them.
using ntp::kPushAfterMs;
using ntp::kPushes;
static_assert(kPushes == 3, "a stop's line names the time messages of three");
// The longest wait between looks at the requests and the schedule.
constexpr int kLongestWaitMs = 1000;
// The status is not written while a time message is due within this long,
// nor until no request has come for this long (or it is overdue).
constexpr std::int64_t kStatusWriteClearUs = 100000;
// Nor is the station address looked for (a walk of the system's tables,
// slow under load): its look waits for the message, which runs ahead of
// the load from ntp::kAheadUs before its second.
constexpr std::int64_t kAddressLookClearUs = ntp::kAheadUs;
constexpr std::int64_t kStatusQuietMs = 50;
// Room for a whole table's requests arriving at once, each taking a few KiB
// of the requests socket's buffer.
constexpr int kRequestsBufferBytes = kMaxInstruments * 8192;

struct Schedule {
    std::int64_t reply_at;  // when its last reply went
    int pushed;             // how many of its time messages went since; kPushes when none is due
};

// A DHCP client takes its address only after its ACK, and many check
// first, for seconds, that no other device holds it: its time messages
// wait until it holds it. It is asked with an empty datagram to the
// discard port each second, which has this computer resolve the address:
// the neighbour (ARP) table then names the device there, whatever its
// firewall does with the datagram. An entry already there at the ACK may
// be stale: it counts only once it has been seen unresolved since, or the
// device has confirmed it since (its answer to the system's ARP request,
// where the system says when), or together with an error back from the
// address. Where the table cannot be
// read, the error alone counts, as "port unreachable" from a system that
// holds its address. After a while they go all the same.
constexpr std::uint16_t kDiscardPort = 9;
constexpr std::int64_t kAskEveryMs = 1000;
constexpr std::int64_t kAnswerWithinMs = 15000;
constexpr std::int64_t kLookForAnswersMs = 20;
struct Waiting {
    net::Socket probe;  // tied to the instrument's address; kInvalidSocket when not waiting
    std::int64_t since;
    std::int64_t asked_at;
    bool fresh;  // the neighbour table has had no entry for the address since the ACK
};

// What the lab tells of a listed instrument it cannot serve as asked, each
// once a minute at most.
enum Told { kElsewhere, kFromAddress, kDeclined, kHeld, kTaken, kRelayed, kOtherServer, kToldKinds };
// An address an instrument declined is another device's: it is offered
// nothing for this long, or until the table is reloaded, rather than be
// offered it again at once, again and again.
constexpr std::int64_t kDeclineHoldMs = 60000;
// What the lab keeps of an instrument of the table, at its place there; a
// reload carries it over by hardware address.
struct Kept {
    Schedule schedule;
    Waiting waiting;
    std::int64_t told_at[kToldKinds];
    Pace pace;
    std::int64_t declined_at;  // its last DECLINE; kNever for none
    bool other_known;          // another device was found on its address,
    std::uint8_t other_mac[6];  // with this hardware address
};

constexpr Waiting kNotWaiting{net::kInvalidSocket, 0, 0, false};

Kept fresh();

// One line of the log, kept too as the record's last line and the last of
// its tail.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void event(const char* format, ...);

// "NAME MAC ADDRESS", as every line names an instrument.
const char* who(const Instrument& in);
std::uint32_t address_of(const Instrument& in);

// The lab's whole state, made ready by open() and released by close(): one
// of it a process, in static storage (server.cpp). Its work is split by
// concern: answering requests (answering.cpp), the time messages
// (time_messages.cpp), the station's address and clock (station_watch.cpp),
// the reload (reload.cpp).
struct Server {
    const char* path;          // the table's file, read again at a reload; kValuesSource for a lab of one
    bool of_one;               // a lab of one, whose instrument its values give: no file to read again
    const char* station_text;  // the station address as given
    Table table;               // being served
    Table staged;              // a reload reads into this first
    Kept kept[kMaxInstruments];
    Kept staged_kept[kMaxInstruments];      // a reload's, being made
    bool carried[kMaxInstruments];          // a reload carries this one's schedule over
    UnknownNamed unknown_named;
    Passed passed;
    Offers offers;  // the lines offered to unknown instruments
    std::uint8_t request[8192];  // as the single run's listening buffer: zero past the datagram
    std::uint8_t reply[dhcp::kMaxReplySize];  // a BOOTP reply, or an OFFER, ACK or NAK
    std::uint8_t message[ntp::kMessageSize];
    char line[kMaxInstruments * 72 + 96];  // a line naming instruments and their owed messages
    net::Socket listening;     // kInvalidSocket while it listens on the station's card and no card holds it
    bool on_card;              // port 67 of every address is another program's: it listens on the station's card alone
    bool card_refused;         // the station's card's port 67 is held too: it cannot serve
    net::Socket clock_socket;
    std::uint32_t station_addr;
    int station_ifindex;  // the interface that holds the station address; 0 while none does
    char station_ifname[64];
    int other_holder;  // another interface that holds the station address, once said; 0 for none
    int duplicate_on;  // the interface where another device holds the station address too, once said; 0 for none
    std::int64_t looked_at;
    int clock_state;  // this computer's clock as last said; -1 before the first look
    std::int64_t clock_looked_at;
    Status status;            // the record the status file and page are made from
    InstrumentStatus staged_status[kMaxInstruments];  // a reload's, being made
    StatusWriter status_file;
    std::int64_t request_at;  // when the last datagram came
    std::int64_t answers_looked_at;  // the last look at the addresses of the instruments waited for
    net::NeighbourEntry entries[kMaxInstruments];  // a look's read of their neighbour entries
    bool reload_asked;        // a reload waits for the table to stay unchanged
    std::int64_t reload_at;   // when it looks at the table again
    TableStamp reload_stamp;  // the table as it was then
    TimeServer time_server;   // the answers to time requests, at port 123 of the station address
    net::ClockSync clock;     // this computer's clock at the last look, which the answers tell of
    bool time_told;           // the time server's trouble was said, once while it lasts
    int time_error;           // its bind's error code
    std::int64_t time_failed_at;  // an answer's failed send, said once a minute

    int open(const StationValues& station, const char* table_path, const Table& served, const Choices& choices);
    void close();
    int serve();

    const Instrument* find(const std::uint8_t* mac) const;
    Kept& kept_of(const Instrument& in) { return kept[&in - table.instruments]; }
    InstrumentStatus& status_of(const Instrument& in) { return status.instruments[&in - table.instruments]; }
    // The record's state of `in`.
    void note(const Instrument& in, State state) { status_of(in).state = state; }
    // Says a line of what went wrong with `in`, kept in the record as its
    // last problem.
    void problem(const Instrument& in, const char* format, ...);
    bool due(const Instrument& in, Told what, std::int64_t now);
    void answer(const Instrument& in, const bootp::Asking& asking, int len, std::int64_t now);
    void send_reply(const Instrument& in, std::int64_t now);
    void answer_dhcp(const Instrument& in, int len, std::int64_t now);
    bool send_dhcp(const Instrument& in, const dhcp::Request& r, const dhcp::Answer& a);
    void wait_for_address(const Instrument& in, std::int64_t now);
    void stop_waiting(Kept& k);
    void note_other_device(const Instrument& in, Kept& k);
    std::int64_t look_for_answers(std::int64_t now);
    std::int64_t push_due(std::int64_t now);
    std::int64_t next_push_us(std::int64_t now_us, std::int64_t wall_us) const;
    bool pushes_within(std::int64_t horizon_us) const;
    bool held(std::int64_t now);
    // Names an unknown instrument with a line for the table: the line, or ""
    // where the /24 has no address left.
    const char* suggest(const std::uint8_t* mac, std::int64_t now);
    void look_for_address(std::int64_t now, bool tell = true);
    void listen_on_card(int index, const char* ifname);
    void look_at_clock(std::int64_t now);
    void name_elsewhere(const Instrument& in, int ifindex, std::int64_t now);
    void tell_passed(std::int64_t now, bool stopping = false);
    void ask_reload(std::int64_t now);
    void reload(std::int64_t now);
    void tell_owed(const char* opening, const Table& from, const Kept* of, const bool* skip);
    int receive(std::int64_t wait, net::SockAddrIn* from, int* ifindex);
    void open_time_server();
    void tell_time_server();
    void take_time_requests(std::int64_t now);
    const Instrument* find_address(std::uint32_t addr) const;
};


}  // namespace serving
}  // namespace lab
