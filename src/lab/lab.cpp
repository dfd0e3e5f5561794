#include "lab/lab.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bootp/bootp.h"
#include "dhcp/dhcp.h"
#include "lab/pace.h"
#include "lab/quiet.h"
#include "lab/requests.h"
#include "lab/station_clock.h"
#include "lab/suggest.h"
#include "net/net.h"
#include "config_rules.h"
#include "console.h"
#include "ntp/ntp.h"
#include "station.h"

namespace lab {

namespace {

// After its reply, an instrument's time messages are due as a single run
// sends them.
using ntp::kPushAfterMs;
using ntp::kPushes;
static_assert(kPushes == 3, "a stop's line names the time messages of three");
// A line offered to an unknown instrument is kept for it this long; a
// reload forgets every offer.
constexpr std::int64_t kOfferKeptMs = 10 * 60000;
// The longest wait between looks at the requests and the schedule.
constexpr int kLongestWaitMs = 1000;
// The station address is looked for this often: its card may lose it with
// its link, or be replaced by one with another index. A request that comes
// in elsewhere has it looked for at once, at most this often.
constexpr std::int64_t kLookEveryMs = 500;
constexpr std::int64_t kLookAgainMs = 50;
// Room for a whole table's requests arriving at once, each taking a few KiB
// of the socket's buffer.
constexpr int kReceiveBufferBytes = kMaxInstruments * 8192;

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
// be stale: it counts only once it has been seen unresolved since, or
// together with an error back from the address. Where the table cannot be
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
// The kinds of request paced each on its own: BOOTP, each DHCP message
// type (1 to 8), and any other type.
int request_kind(const bootp::Asking& asking) {
    if (!asking.dhcp) return 0;
    return asking.dhcp_type >= 1 && asking.dhcp_type < Pace::kKinds - 1 ? asking.dhcp_type : Pace::kKinds - 1;
}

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

Kept fresh() {
    Kept k{Schedule{0, kPushes}, kNotWaiting, {}, Pace{}, kNever, false, {}};
    for (std::int64_t& t : k.told_at) t = kNever;
    return k;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void event(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
}

// "NAME MAC ADDRESS", as every line names an instrument.
const char* who(const Instrument& in) {
    static char text[64];
    char mac[rules::kMacTextSize];
    rules::format_mac(in.mac, mac);
    std::snprintf(text, sizeof text, "%s %s %s", in.name, mac, in.address_text);
    return text;
}

std::uint32_t address_of(const Instrument& in) {
    std::uint32_t addr;
    std::memcpy(&addr, in.address, sizeof addr);
    return addr;
}

// The lab's whole state, made ready by open() and released by close(): one
// of it a process, in static storage.
struct Server {
    const char* path;          // the table's file, read again at a reload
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
    net::Socket listening;
    net::Socket clock_socket;
    std::uint32_t station_addr;
    int station_ifindex;  // the interface that holds the station address; 0 while none does
    char station_ifname[64];
    int other_holder;  // another interface that holds the station address, once said; 0 for none
    int duplicate_on;  // the interface where another device holds the station address too, once said; 0 for none
    std::int64_t looked_at;
    int clock_state;  // this computer's clock as last said; -1 before the first look
    std::int64_t clock_looked_at;
    bool reload_asked;        // a reload waits for the table to stay unchanged
    std::int64_t reload_at;   // when it looks at the table again
    TableStamp reload_stamp;  // the table as it was then

    int open(const StationValues& station, const char* table_path, const Table& served);
    void close();
    int serve();

    const Instrument* find(const std::uint8_t* mac) const;
    Kept& kept_of(const Instrument& in) { return kept[&in - table.instruments]; }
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
    void suggest(const std::uint8_t* mac, std::int64_t now);
    void look_for_address(std::int64_t now, bool tell = true);
    void look_at_clock(std::int64_t now);
    void name_elsewhere(const Instrument& in, int ifindex, std::int64_t now);
    void tell_passed(std::int64_t now, bool stopping = false);
    void ask_reload(std::int64_t now);
    void reload(std::int64_t now);
    void tell_owed(const char* opening, const Table& from, const Kept* of, const bool* skip);
    int receive(std::int64_t wait, net::SockAddrIn* from, int* ifindex);
};

Server server;

const Instrument* Server::find(const std::uint8_t* mac) const {
    for (int i = 0; i < table.count; ++i)
        if (std::memcmp(table.instruments[i].mac, mac, 6) == 0) return &table.instruments[i];
    return nullptr;
}

// True when `what` was not told of `in` in the last minute; it is, from now.
bool Server::due(const Instrument& in, Told what, std::int64_t now) {
    std::int64_t& at = kept_of(in).told_at[what];
    if (now - at < kQuietMs) return false;
    at = now;
    return true;
}

// The same request is answered once a second, a new exchange at once; a
// flood's others are counted.
void Server::answer(const Instrument& in, const bootp::Asking& asking, int len, std::int64_t now) {
    std::uint32_t xid;
    std::memcpy(&xid, request + bootp::kXid, sizeof xid);
    if (!kept_of(in).pace.take(request_kind(asking), xid, now)) {
        passed.repeat();
        tell_passed(now);
        return;
    }
    if (asking.dhcp)
        answer_dhcp(in, len, now);
    else
        send_reply(in, now);
}

void Server::send_reply(const Instrument& in, std::int64_t now) {
    const bootp::Offer offer{station_addr, address_of(in), in.name};
    const std::size_t len = bootp::layout_reply(request, offer, reply);
    const net::SockAddrIn to{net::kAfInet, net::hton16(bootp::kClientPort), 0xFFFFFFFFu, {}};
    if (net::sendto_from(listening, reply, static_cast<int>(len), &to, station_addr, station_ifindex) == -1) {
        event("reply to %s failed with error code : %d", who(in), net::last_error());
        return;
    }
    Kept& k = kept_of(in);
    stop_waiting(k);
    k.schedule = Schedule{now, 0};  // a repeated request starts the schedule over
    event("reply sent to %s", who(in));
}

// A DHCP request of a listed instrument, answered as its state calls for.
void Server::answer_dhcp(const Instrument& in, int len, std::int64_t now) {
    const dhcp::Request r = dhcp::read_request(request, static_cast<std::size_t>(len));
    const std::uint32_t addr = address_of(in);
    const dhcp::Verdict verdict = dhcp::decide(r, addr, station_addr);
    Kept& k = kept_of(in);
    // An OFFER, or an ACK of the address asked for (selecting, init-reboot);
    // a renewal's ACK confirms what the client holds already.
    const bool offering = verdict == dhcp::Verdict::kSendOffer ||
                          (verdict == dhcp::Verdict::kSendAck && r.requested != 0);
    if (offering && now - k.declined_at < kDeclineHoldMs) {
        if (due(in, kHeld, now))
            event("%s asks again for %s, which it declined %lld s ago: offered nothing for a minute after a "
                  "DECLINE, or until the table is reloaded",
                  who(in), in.address_text, static_cast<long long>((now - k.declined_at) / 1000));
        return;
    }
    switch (verdict) {
        case dhcp::Verdict::kSendOffer:
            if (send_dhcp(in, r, {dhcp::kOffer, station_addr, addr, true, in.name}))
                event("OFFER sent to %s", who(in));
            return;
        case dhcp::Verdict::kSendAck:
            if (send_dhcp(in, r, {dhcp::kAck, station_addr, addr, true, in.name})) {
                event("ACK sent to %s", who(in));
                wait_for_address(in, now);
            }
            return;
        case dhcp::Verdict::kSendNak: {
            if (!send_dhcp(in, r, {dhcp::kNak, station_addr, 0, false, in.name})) return;
            const std::uint32_t asked = r.requested != 0 ? r.requested : r.ciaddr;
            event("NAK sent to %s: it asked for %s", who(in), asked != 0 ? net::inet_ntoa(asked) : "no address");
            return;
        }
        case dhcp::Verdict::kSendInformAck:
            if (send_dhcp(in, r, {dhcp::kAck, station_addr, 0, false, in.name}))
                event("ACK sent to %s for its INFORM", who(in));
            return;
        case dhcp::Verdict::kOtherServer:
            if (due(in, kOtherServer, now))
                event("%s took the offer of another DHCP server, %s: sent nothing; that server gives it its address",
                      who(in), net::inet_ntoa(r.server_id));
            return;
        case dhcp::Verdict::kDeclined:
            // No time message goes to whatever holds the address.
            stop_waiting(k);
            k.schedule.pushed = kPushes;
            k.declined_at = now;
            note_other_device(in, k);
            if (due(in, kDeclined, now)) {
                char other[rules::kMacTextSize + 4] = "";
                if (k.other_known) {
                    std::strcpy(other, " (");
                    rules::format_mac(k.other_mac, other + 2);
                    std::strcat(other, ")");
                }
                event("ADDRESS IN USE: %s declined %s, which another device on the network holds%s: take that "
                      "device off the address, or give the instrument another in the table; it is offered nothing "
                      "for a minute",
                      who(in), in.address_text, other);
            }
            return;
        case dhcp::Verdict::kReleased: {
            // Its time messages have no address to go to now.
            stop_waiting(k);
            k.schedule.pushed = kPushes;
            event("RELEASE from %s: it gives its address back", who(in));
            return;
        }
        case dhcp::Verdict::kRelayed:
            if (due(in, kRelayed, now))
                event("%s asked through a relay agent at %s: sent nothing; the lab serves its own network only",
                      who(in), net::inet_ntoa(r.giaddr));
            return;
        case dhcp::Verdict::kIgnored:
            passed.other();
            tell_passed(now);
            return;
    }
}

// An OFFER, ACK or NAK: to the client's own address when it has one and
// the answer is no NAK, else broadcast, as the BOOTP reply goes.
bool Server::send_dhcp(const Instrument& in, const dhcp::Request& r, const dhcp::Answer& a) {
    const std::size_t len = dhcp::layout_reply(request, r, a, reply);
    const bool to_client = a.type == dhcp::kAck && r.ciaddr != 0;
    const net::SockAddrIn to{net::kAfInet, net::hton16(bootp::kClientPort), to_client ? r.ciaddr : 0xFFFFFFFFu, {}};
    if (net::sendto_from(listening, reply, static_cast<int>(len), &to, station_addr, station_ifindex) == -1) {
        event("%s to %s failed with error code : %d", dhcp::type_name(a.type), who(in), net::last_error());
        return false;
    }
    return true;
}

// After an ACK: the time messages wait until the instrument answers at its
// address.
void Server::wait_for_address(const Instrument& in, std::int64_t now) {
    Kept& k = kept_of(in);
    stop_waiting(k);
    k.schedule = Schedule{now, kPushes};  // none due until it answers
    const net::Socket probe = net::udp_socket();
    const net::SockAddrIn own{net::kAfInet, 0, station_addr, {}};
    const net::SockAddrIn at{net::kAfInet, net::hton16(kDiscardPort), address_of(in), {}};
    if (probe == net::kInvalidSocket || net::bind(probe, &own, sizeof own) == -1 ||
        net::connect(probe, &at, sizeof at) == -1) {
        // Nothing to ask with: its messages go on the BOOTP schedule.
        if (probe != net::kInvalidSocket) net::closesocket(probe);
        k.schedule.pushed = 0;
        return;
    }
    std::uint8_t mac[6];
    k.waiting = Waiting{probe, now, kNever,
                        net::neighbour(address_of(in), station_ifindex, mac) == net::Neighbour::kUnresolved};
    k.other_known = false;
}

// At a DECLINE: the device that the neighbour table now has at the
// instrument's address, when it is not the instrument, is the one to name;
// else whichever the probes found since the ACK.
void Server::note_other_device(const Instrument& in, Kept& k) {
    std::uint8_t mac[6];
    if (net::neighbour(address_of(in), station_ifindex, mac) != net::Neighbour::kResolved ||
        std::memcmp(mac, in.mac, sizeof mac) == 0)
        return;
    k.other_known = true;
    std::memcpy(k.other_mac, mac, sizeof mac);
}

void Server::stop_waiting(Kept& k) {
    if (k.waiting.probe != net::kInvalidSocket) net::closesocket(k.waiting.probe);
    k.waiting = kNotWaiting;
}

// Asks each instrument that is waited for, and starts the time messages of
// each that answered, or has been waited for long enough. How long until
// it looks again.
std::int64_t Server::look_for_answers(std::int64_t now) {
    std::int64_t next = kLongestWaitMs;
    for (int i = 0; i < table.count; ++i) {
        Kept& k = kept[i];
        if (k.waiting.probe == net::kInvalidSocket) continue;
        const Instrument& in = table.instruments[i];
        const bool error_came = net::peer_answered(k.waiting.probe);
        std::uint8_t mac[6];
        const net::Neighbour there = net::neighbour(address_of(in), station_ifindex, mac);
        if (there == net::Neighbour::kUnresolved) k.waiting.fresh = true;
        const bool resolved = there == net::Neighbour::kResolved;
        const bool own = resolved && std::memcmp(mac, in.mac, sizeof mac) == 0;
        if ((own && (k.waiting.fresh || error_came)) || (there == net::Neighbour::kUnknown && error_came)) {
            event("%s answers at its address after %.1f s: its time messages follow", who(in),
                  static_cast<double>(now - k.waiting.since) / 1000);
        } else if (resolved && !own && k.waiting.fresh) {
            // Another device holds it: no clock goes there.
            stop_waiting(k);
            k.other_known = true;
            std::memcpy(k.other_mac, mac, sizeof mac);
            if (due(in, kTaken, now)) {
                char other[rules::kMacTextSize];
                rules::format_mac(mac, other);
                event("ADDRESS IN USE: %s is given an address another device holds, %s: no time message goes "
                      "there; take that device off the address, or give the instrument another in the table",
                      who(in), other);
            }
            continue;
        } else if (now - k.waiting.since >= kAnswerWithinMs) {
            event("%s did not answer at its address within %d s: its time messages go all the same", who(in),
                  static_cast<int>(kAnswerWithinMs / 1000));
        } else {
            if (now - k.waiting.asked_at >= kAskEveryMs) {
                const net::SockAddrIn at{net::kAfInet, net::hton16(kDiscardPort), address_of(in), {}};
                net::sendto(k.waiting.probe, request, 0, 0, &at, sizeof at);  // a refusal shows in the next look
                k.waiting.asked_at = now;
            }
            next = kLookForAnswersMs;
            continue;
        }
        // One that answers within a second of its ACK gets its messages on
        // the BOOTP schedule from the ACK; one that answers later, its first
        // at the next whole second.
        const std::int64_t acked_at = k.waiting.since;
        stop_waiting(k);
        k.schedule = Schedule{std::max(acked_at, now - kPushAfterMs[0]), 0};
    }
    return next;
}

// A time message that failed: held when the station address has gone (or
// moved to another card) since the last look, and sent once it is back,
// with its stamp taken then; otherwise the failure is the message's own.
bool Server::held(std::int64_t now) {
    const int before = station_ifindex;
    look_for_address(now);
    return station_ifindex == 0 || station_ifindex != before;
}

// When the next time message goes: microseconds from `now_us` on the
// monotonic clock, which reads `wall_us` on the wall clock; kLongestWaitMs
// when none is near.
std::int64_t Server::next_push_us(std::int64_t now_us, std::int64_t wall_us) const {
    std::int64_t next = kLongestWaitMs * 1000LL;
    if (station_ifindex == 0) return next;  // held for the address
    for (int i = 0; i < table.count; ++i) {
        const Schedule& s = kept[i].schedule;
        if (s.pushed < kPushes)
            next = std::min(next, ntp::aim((s.reply_at + kPushAfterMs[s.pushed]) * 1000, now_us, wall_us).wait_us);
    }
    return next;
}

// Whether a time message is owed within `horizon_us`.
bool Server::pushes_within(std::int64_t horizon_us) const {
    if (station_ifindex == 0) return false;  // held: none can leave before the address is back
    const std::int64_t now_us = net::monotonic_us(), wall_us = net::wall_clock_us();
    for (int i = 0; i < table.count; ++i) {
        const Schedule& s = kept[i].schedule;
        if (s.pushed < kPushes &&
            ntp::aim((s.reply_at + kPushAfterMs[s.pushed]) * 1000, now_us, wall_us).wait_us < horizon_us)
            return true;
    }
    return false;
}

// Sends every time message that is due, out of the station's interface as
// the reply goes, each as the whole second it carries begins; returns how
// long until the next is near. While the station address is on no
// interface, the messages due are held for it.
std::int64_t Server::push_due(std::int64_t now) {
    // The last moment before a message's second is waited out here, on the
    // clock: a couple of milliseconds, then every message of that second goes.
    std::int64_t now_us = net::monotonic_us(), wall_us = net::wall_clock_us();
    for (std::int64_t wait = next_push_us(now_us, wall_us); wait > 0 && wait <= ntp::kSpinUs;
         wait = next_push_us(now_us, wall_us)) {
        now_us = net::monotonic_us();
        wall_us = net::wall_clock_us();
    }
    bool pending = false;
    for (int i = 0; i < table.count; ++i) {
        Schedule& s = kept[i].schedule;
        while (s.pushed < kPushes && station_ifindex != 0) {
            const ntp::Aim aim = ntp::aim((s.reply_at + kPushAfterMs[s.pushed]) * 1000, now_us, wall_us);
            if (aim.wait_us > 0) break;
            const Instrument& in = table.instruments[i];
            const std::size_t len = ntp::layout_time_message(message, aim.second);
            const net::SockAddrIn to{net::kAfInet, net::hton16(ntp::kPort), address_of(in), {}};
            if (net::sendto_from(clock_socket, message, static_cast<int>(len), &to, station_addr, station_ifindex) ==
                -1) {
                const int error = net::last_error();
                if (held(now)) break;
                ++s.pushed;
                event("time message %d of %d to %s failed with error code : %d", s.pushed, kPushes, who(in), error);
            } else {
                ++s.pushed;
                event("time message %d of %d sent to %s", s.pushed, kPushes, who(in));
            }
        }
        pending = pending || s.pushed < kPushes;
    }
    net::precise_waits(pending);
    // Woken that moment before the next second; a held message waits for
    // the next look, which the caller's wait keeps.
    return std::max<std::int64_t>(0, (next_push_us(now_us, wall_us) - ntp::kSpinUs) / 1000);
}

// Says whether this computer's own clock is synchronised, at the first look
// and whenever that changes: every instrument's clock follows it.
void Server::look_at_clock(std::int64_t now) {
    clock_looked_at = now;
    const net::ClockSync sync = net::clock_sync();
    if (sync.state == clock_state) return;
    clock_state = sync.state;
    char said[320];
    clock_line(sync, said, sizeof said);
    event("%s", said);
}

// A line that would serve `mac`, as discovery offers it too.
void Server::suggest(const std::uint8_t* mac, std::int64_t now) {
    char shown[rules::kMacTextSize];
    rules::format_mac(mac, shown);
    std::uint8_t station[4];
    std::memcpy(station, &station_addr, sizeof station);
    forget_offers(&offers, now - kOfferKeptMs);
    char suggestion[kSuggestionSize];
    if (!suggest_line(station, table, &offers, mac, now, suggestion)) {
        event("unknown instrument %s asked for an address; the /24 has no address left for it: take one from the "
              "table first",
              shown);
        return;
    }
    event("unknown instrument %s asked for an address; to serve it, add a line such as: %s", shown, suggestion);
}

// Looks for the station address's interface again, and says when it has
// gone or come. The time messages' socket is made anew on each card, bound
// to the address there: one bound on a card that has gone may send nothing.
void Server::look_for_address(std::int64_t now, bool tell) {
    looked_at = now;
    const net::AddressHolders holders = net::address_holders(station_addr);
    const int index = holders.ifindex;
    const char* ifname = holders.name;
    // Another device holds the station address: the system will not use it,
    // and adding it again would not help. Said once while it lasts.
    if (holders.duplicate_ifindex != duplicate_on) {
        duplicate_on = holders.duplicate_ifindex;
        if (duplicate_on != 0)
            event("station: %s is held by another device on the network too: the system found it duplicated on %s "
                  "and will not use it; take that device off the address, or give this station another one",
                  station_text, holders.duplicate_name);
    }
    if (holders.other_ifindex != other_holder && index != 0) {
        other_holder = holders.other_ifindex;  // said once while it holds the address
        if (other_holder != 0)
            event("station: %s is on %s too; serving on %s only: take the address off the one that is not on the "
                  "instruments' network",
                  station_text, holders.other_name, ifname);
    }
    if (index == station_ifindex) return;
    if (index == 0) {
        event("station: %s is gone from %s; waiting for it to come back", station_text, station_ifname);
        station_ifindex = 0;
        return;
    }
    if (clock_socket != net::kInvalidSocket) net::closesocket(clock_socket);
    clock_socket = net::udp_socket();
    const net::SockAddrIn own{net::kAfInet, 0, station_addr, {}};
    if (clock_socket == net::kInvalidSocket || net::bind(clock_socket, &own, sizeof own) == -1) {
        // Gone again already, or no socket now: the next look tries again.
        if (clock_socket != net::kInvalidSocket) net::closesocket(clock_socket);
        clock_socket = net::kInvalidSocket;
        return;
    }
    station_ifindex = index;
    std::snprintf(station_ifname, sizeof station_ifname, "%s", ifname);
    if (tell) event("station: %s is on %s now; serving", station_text, station_ifname);
}

// An instrument of the table that asked on another interface than the
// station's: sent nothing, and named once a minute, so that a wrong cable
// shows.
void Server::name_elsewhere(const Instrument& in, int ifindex, std::int64_t now) {
    if (!due(in, kElsewhere, now)) return;
    char ifname[64];
    net::interface_name(ifindex, ifname, sizeof ifname);
    if (station_ifindex == 0)
        event("%s asked on %s while %s is on no interface: sent nothing", who(in), ifname, station_text);
    else
        event("%s asked on %s, not on the instruments' network (%s): sent nothing", who(in), ifname, station_ifname);
}

// What was passed over, once a minute at most; at a stop, whatever is left.
void Server::tell_passed(std::int64_t now, bool stopping) {
    if (!(stopping ? passed.any() : passed.due(now))) return;
    char text[Passed::kLineSize];
    passed.tell(now, net::interface_name, text);
    event("%s", text);
}

// A reload takes the table once it has stayed the same for this long, so
// that one being saved is not taken half-written.
constexpr std::int64_t kSettleMs = 1000;

void Server::ask_reload(std::int64_t now) {
    reload_asked = true;
    reload_stamp = table_stamp(path);
    reload_at = now + kSettleMs;
}

// Reads the table again, once it has stayed the same since the last look
// and while it was read; else it waits for it to settle. A table that is
// now bad, or that lost all its instruments, leaves the old one serving.
void Server::reload(std::int64_t now) {
    const TableStamp before = table_stamp(path);
    std::uint8_t station[4];
    std::memcpy(station, &station_addr, sizeof station);
    Refusal refusal;
    bool good = before == reload_stamp && read_table(path, station, &staged, &refusal);
    if (before != reload_stamp || table_stamp(path) != before) {
        ask_reload(now);  // still being written
        return;
    }
    reload_asked = false;
    if (good && staged.count == 0 && table.count > 0) {
        refusal.line = 0;
        std::snprintf(refusal.text, sizeof refusal.text, "expected at least one instrument, and it holds none");
        good = false;
    }
    if (!good) {
        char why[kRefusalLineSize];
        refusal_line(path, refusal, why);
        event("table not reloaded: %s; still serving the table read before, of %d instrument%s", why, table.count,
              table.count == 1 ? "" : "s");
        return;
    }
    // An instrument still there keeps what was told of it and when it was
    // answered; unchanged, it keeps its schedule too.
    for (int i = 0; i < table.count; ++i) carried[i] = false;
    for (int i = 0; i < staged.count; ++i) {
        staged_kept[i] = fresh();
        const Instrument* was = find(staged.instruments[i].mac);
        if (was == nullptr) continue;
        const Schedule none = staged_kept[i].schedule;
        staged_kept[i] = kept_of(*was);
        staged_kept[i].declined_at = kNever;  // the table may give it another address now
        if (address_of(*was) == address_of(staged.instruments[i])) {
            carried[was - table.instruments] = true;
        } else {
            staged_kept[i].schedule = none;
            staged_kept[i].waiting = kNotWaiting;
        }
    }
    for (int i = 0; i < table.count; ++i)
        if (!carried[i]) stop_waiting(kept[i]);
    event("table reloaded from %s: %d instrument%s", path, staged.count, staged.count == 1 ? "" : "s");
    tell_owed("the reloaded table drops time messages still due to", table, kept, carried);
    table = staged;
    std::memcpy(kept, staged_kept, sizeof kept);
    offers = Offers{};  // the table may hold their lines now
    unknown_named.clear();
}

// One line naming, after `opening`, the instruments of `from` (each kept in
// `of`, and passed over where `skip` says so) whose time messages are still
// due, and which of them.
void Server::tell_owed(const char* opening, const Table& from, const Kept* of, const bool* skip) {
    int owed = 0;
    for (int i = 0; i < from.count; ++i) owed += of[i].schedule.pushed < kPushes && (skip == nullptr || !skip[i]);
    if (owed == 0) return;
    std::size_t at = static_cast<std::size_t>(
        std::snprintf(line, sizeof line, "%s %d instrument%s, not sent:", opening, owed, owed == 1 ? "" : "s"));
    const char* comma = "";
    for (int i = 0; i < from.count && at < sizeof line; ++i) {
        const int first = of[i].schedule.pushed + 1;
        if (first > kPushes || (skip != nullptr && skip[i])) continue;
        at += static_cast<std::size_t>(std::snprintf(line + at, sizeof line - at, "%s %s (%s of %d)", comma,
                                                     who(from.instruments[i]),
                                                     first == 1 ? "1, 2 and 3" : first == 2 ? "2 and 3" : "3", kPushes));
        comma = ",";
    }
    event("%s", line);
}

// One datagram into `request`, waiting at most `wait` ms. What came at once
// is read first: the log is written out only when the socket is dry, so
// that a whole table asking at once is taken before any line goes.
int Server::receive(std::int64_t wait, net::SockAddrIn* from, int* ifindex) {
    std::memset(request, 0, sizeof request);
    int got = net::recv_within(listening, request, sizeof request, from, ifindex, 0);
    if (got != net::kTimedOut) return got;
    console_flush();
    if (wait <= 0) return got;
    return net::recv_within(listening, request, sizeof request, from, ifindex, static_cast<int>(wait));
}

int Server::open(const StationValues& station, const char* table_path, const Table& served) {
    path = table_path;
    station_text = station.station_address;
    station_addr = net::inet_addr(station_text);
    table = served;
    for (Kept& k : kept) k = fresh();
    offers = Offers{};
    unknown_named.clear();
    passed = Passed{};
    clock_socket = net::kInvalidSocket;
    station_ifindex = 0;
    other_holder = 0;
    duplicate_on = 0;
    reload_asked = false;
    // Replies leave from the listening socket too.
    listening = open_requests(true);
    if (listening == net::kInvalidSocket) return 1;
    net::set_receive_buffer(listening, kReceiveBufferBytes);  // the system's own size otherwise: fewer at once
    return 0;
}

void Server::close() {
    for (int i = 0; i < table.count; ++i) stop_waiting(kept[i]);
    net::closesocket(listening);
    if (clock_socket != net::kInvalidSocket) net::closesocket(clock_socket);
    listening = clock_socket = net::kInvalidSocket;
    net::cleanup();
}

int Server::serve() {
    const char* plural = table.count == 1 ? "" : "s";
    const std::int64_t start = net::monotonic_ms();
    look_for_address(start, false);
    if (station_ifindex != 0)
        event("station: serving %d instrument%s from %s as %s on %s", table.count, plural, path, station_text,
              station_ifname);
    else if (duplicate_on != 0)
        event("station: serving %d instrument%s from %s as %s once no other device holds it; waiting", table.count,
              plural, path, station_text);
    else
        event("station: serving %d instrument%s from %s as %s once it is an address of this computer; waiting for "
              "it (add %s/24 to the interface on the instruments' network)",
              table.count, plural, path, station_text, station_text);
    clock_state = -1;
    look_at_clock(start);

    while (!net::stop_requested()) {
        std::int64_t now = net::monotonic_ms();
        if (net::take_reload_request()) ask_reload(now);
        if (reload_asked && now >= reload_at) reload(now);
        if (now - looked_at >= kLookEveryMs) look_for_address(now);
        tell_passed(now);  // at the minute's end, whether or not another request comes
        if (now - clock_looked_at >= kClockLookEveryMs && !pushes_within(kClockLookClearUs)) look_at_clock(now);
        const std::int64_t answers = look_for_answers(now);
        std::int64_t wait = push_due(now);
        if (answers < wait) wait = answers;
        if (looked_at + kLookEveryMs - now < wait) wait = looked_at + kLookEveryMs - now;
        if (reload_asked && reload_at - now < wait) wait = reload_at - now;
        net::SockAddrIn from{};
        int ifindex = 0;
        const int got = receive(wait, &from, &ifindex);
        if (got == net::kTimedOut) continue;
        if (got == -1) {
            event("recvfrom() failed with error code : %d", net::last_error());
            return 1;
        }
        now = net::monotonic_ms();
        const std::uint8_t* mac = request + bootp::kChaddr;
        const Instrument* in = find(mac);
        const bootp::Asking asking = bootp::describe_request(request, static_cast<std::size_t>(got));
        // Only a BOOTREQUEST is served: a listed instrument's, or any
        // client's without an address.
        if (!asking.is_request || (in == nullptr && from.addr != 0)) {
            passed.other();
            tell_passed(now);
            continue;
        }
        if (ifindex != station_ifindex && now - looked_at >= kLookAgainMs)
            look_for_address(now);  // its card may have changed since the last look
        if (ifindex != station_ifindex) {
            // Only the instruments' network is served. An instrument of the
            // table there is named; the site's other machines only counted.
            if (in != nullptr) {
                name_elsewhere(*in, ifindex, now);
            } else {
                passed.unknown(ifindex);
                tell_passed(now);
            }
            continue;
        }
        // A DHCP client asks from its address to renew it, or to be told
        // the rest.
        if (in != nullptr && (from.addr == 0 || asking.dhcp)) {
            answer(*in, asking, got, now);
        } else if (in != nullptr) {
            if (due(*in, kFromAddress, now))
                event("%s asked from %s, not from 0.0.0.0: sent nothing; it is served when it asks without an address",
                      who(*in), net::inet_ntoa(from.addr));
        } else {
            // A stranger without an address on the instruments' network:
            // named with a line to add, unless a flood of them fills the memory.
            const UnknownNamed::Verdict verdict = unknown_named.take(mac, now);
            if (verdict == UnknownNamed::Verdict::kName) {
                suggest(mac, now);
            } else if (verdict == UnknownNamed::Verdict::kNoRoom) {
                passed.unknown(ifindex);
                tell_passed(now);
            }
        }
    }
    tell_passed(net::monotonic_ms(), true);
    tell_owed("station: stopping with time messages still due to", table, kept, nullptr);
    event("station: stopped");
    return 0;
}

}  // namespace

int serve(const StationValues& station, const char* path, const Table& table) {
    // A log that runs until stopped: a reader that goes must not end it.
    console_start(true);
    if (server.open(station, path, table) != 0) {
        console_finish();
        return 1;
    }
    const int status = server.serve();
    server.close();
    console_finish();
    return status;
}

}  // namespace lab
