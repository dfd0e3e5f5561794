#include "lab/lab.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bootp/bootp.h"
#include "lab/requests.h"
#include "lab/suggest.h"
#include "net/net.h"
#include "config_rules.h"
#include "ntp/ntp.h"
#include "station.h"

namespace lab {

namespace {

// After its reply, an instrument's time messages are due as a single run
// sends them.
using ntp::kPushAfterMs;
using ntp::kPushes;
static_assert(kPushes == 3, "a stop's line names the time messages of three");
// What the lab cannot serve as asked is told once a minute at most for each
// hardware address and reason, and so is the count of other datagrams: a
// flood cannot fill a disk.
constexpr std::int64_t kQuietMs = 60000;
constexpr int kRemembered = 128;
// The longest wait between looks at the requests and the schedule.
constexpr int kLongestWaitMs = 1000;
// The station address is looked for this often: its card may lose it with
// its link, or be replaced by one with another index. A request that comes
// in elsewhere has it looked for at once, at most this often.
constexpr std::int64_t kLookEveryMs = 500;
constexpr std::int64_t kLookAgainMs = 50;

struct Schedule {
    std::int64_t reply_at;  // when its last reply went
    int pushed;             // how many of its time messages went since; kPushes when none is due
};

// What the lab told of a hardware address it could not serve as asked, so
// that each is told once a minute at most.
enum class Told { kUnknown, kElsewhere, kFromAddress, kDhcpAgain };
struct Named {
    bool used;
    std::uint8_t mac[6];
    Told what;
    std::int64_t at;
};

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void event(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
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
    Schedule schedule[kMaxInstruments];
    Schedule kept[kMaxInstruments];               // a reload's schedules, being made
    std::int64_t asked_dhcp_at[kMaxInstruments];  // its last DHCP request; -1 for none
    Named named[kRemembered];
    Offers offers;  // the lines offered to unknown instruments
    int others;     // datagrams passed over since the last count was told
    std::int64_t others_told_at;
    std::uint8_t request[8192];  // as the single run's listening buffer: zero past the datagram
    std::uint8_t reply[bootp::kReplySize];
    std::uint8_t message[ntp::kMessageSize];
    char dropped[kMaxInstruments * 72 + 96];  // a stop's line
    net::Socket listening;
    net::Socket clock_socket;
    std::uint32_t station_addr;
    int station_ifindex;  // the interface that holds the station address; 0 while none does
    char station_ifname[64];
    std::int64_t looked_at;

    int open(const StationValues& station, const char* table_path, const Table& served);
    void close();
    int serve();

    const Instrument* find(const std::uint8_t* mac) const;
    bool due(const std::uint8_t* mac, Told what, std::int64_t now);
    void send_reply(const Instrument& in, bool dhcp, std::int64_t now);
    void note_dhcp(const Instrument& in, std::int64_t now);
    std::int64_t push_due(std::int64_t now);
    void suggest(const std::uint8_t* mac);
    void look_for_address(std::int64_t now, bool tell = true);
    void name_elsewhere(const Instrument* in, const std::uint8_t* mac, int ifindex, std::int64_t now);
    void count_other(std::int64_t now);
    void reload();
    void tell_dropped();
};

Server server;

const Instrument* Server::find(const std::uint8_t* mac) const {
    for (int i = 0; i < table.count; ++i)
        if (std::memcmp(table.instruments[i].mac, mac, 6) == 0) return &table.instruments[i];
    return nullptr;
}

// True when `what` was not told of `mac` in the last minute; it is, from now.
bool Server::due(const std::uint8_t* mac, Told what, std::int64_t now) {
    Named* slot = &named[0];  // the one told of, else a free one, else the oldest
    for (Named& n : named) {
        if (n.used && n.what == what && std::memcmp(n.mac, mac, 6) == 0) {
            if (now - n.at < kQuietMs) return false;
            slot = &n;
            break;
        }
        if (slot->used && (!n.used || n.at < slot->at)) slot = &n;
    }
    *slot = Named{true, {}, what, now};
    std::memcpy(slot->mac, mac, 6);
    return true;
}

void Server::send_reply(const Instrument& in, bool dhcp, std::int64_t now) {
    const bootp::Offer offer{station_addr, address_of(in), in.name};
    const std::size_t len = bootp::layout_reply(request, offer, reply);
    const net::SockAddrIn to{net::kAfInet, net::hton16(bootp::kClientPort), 0xFFFFFFFFu, {}};
    if (net::sendto_from(listening, reply, static_cast<int>(len), &to, station_addr, station_ifindex) == -1) {
        event("reply to %s failed with error code : %d", who(in), net::last_error());
        return;
    }
    Schedule& s = schedule[&in - table.instruments];
    s.reply_at = now;
    s.pushed = 0;  // a repeated request starts the schedule over
    event("reply sent to %s%s", who(in), dhcp ? " (a BOOTP reply: it asked with DHCP)" : "");
}

// A DHCP client may not take a BOOTP reply and ask on: told once a minute.
void Server::note_dhcp(const Instrument& in, std::int64_t now) {
    std::int64_t& last = asked_dhcp_at[&in - table.instruments];
    if (last >= 0 && now - last < kQuietMs && due(in.mac, Told::kDhcpAgain, now))
        event("%s asked with DHCP again within a minute: it may not take a BOOTP reply; set it to BOOTP, or serve it "
              "from a DHCP server",
              who(in));
    last = now;
}

// Sends every time message that is due; returns how long until the next.
std::int64_t Server::push_due(std::int64_t now) {
    std::int64_t next = kLongestWaitMs;
    for (int i = 0; i < table.count; ++i) {
        Schedule& s = schedule[i];
        while (s.pushed < kPushes && s.reply_at + kPushAfterMs[s.pushed] <= now) {
            const Instrument& in = table.instruments[i];
            const std::size_t len = ntp::layout_time_message(message, net::time_now());
            const net::SockAddrIn to{net::kAfInet, net::hton16(ntp::kPort), address_of(in), {}};
            ++s.pushed;
            if (net::sendto(clock_socket, message, static_cast<int>(len), 0, &to, sizeof to) == -1)
                event("time message %d of %d to %s failed with error code : %d", s.pushed, kPushes, who(in),
                      net::last_error());
            else
                event("time message %d of %d sent to %s", s.pushed, kPushes, who(in));
        }
        if (s.pushed < kPushes && s.reply_at + kPushAfterMs[s.pushed] - now < next)
            next = s.reply_at + kPushAfterMs[s.pushed] - now;
    }
    return next;
}

// A line that would serve `mac`, as discovery offers it too.
void Server::suggest(const std::uint8_t* mac) {
    char shown[rules::kMacTextSize];
    rules::format_mac(mac, shown);
    std::uint8_t station[4];
    std::memcpy(station, &station_addr, sizeof station);
    char line[kSuggestionSize];
    if (!suggest_line(station, table, &offers, mac, line)) {
        event("unknown instrument %s asked for an address; the /24 has no address left for it: take one from the "
              "table first",
              shown);
        return;
    }
    event("unknown instrument %s asked for an address; to serve it, add a line such as: %s", shown, line);
}

// "NAME MAC ADDRESS" of a listed instrument, "unknown instrument MAC" of another.
const char* who_asked(const Instrument* in, const std::uint8_t* mac) {
    if (in != nullptr) return who(*in);
    static char text[48];
    char shown[rules::kMacTextSize];
    rules::format_mac(mac, shown);
    std::snprintf(text, sizeof text, "unknown instrument %s", shown);
    return text;
}

// Looks for the station address's interface again, and says when it has
// gone or come. The time messages' socket is made anew on each card, bound
// to the address there: one bound on a card that has gone may send nothing.
void Server::look_for_address(std::int64_t now, bool tell) {
    looked_at = now;
    char ifname[sizeof station_ifname];
    const int index = net::interface_of(station_addr, ifname, sizeof ifname);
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
    std::memcpy(station_ifname, ifname, sizeof station_ifname);
    if (tell) event("station: %s is on %s now; serving", station_text, station_ifname);
}

// A request that came in on another interface than the station's: sent
// nothing, and the instrument named once a minute, so that a wrong cable shows.
void Server::name_elsewhere(const Instrument* in, const std::uint8_t* mac, int ifindex, std::int64_t now) {
    if (!due(mac, Told::kElsewhere, now)) return;
    char ifname[64];
    net::interface_name(ifindex, ifname, sizeof ifname);
    if (station_ifindex == 0)
        event("%s asked on %s while %s is on no interface: sent nothing", who_asked(in, mac), ifname, station_text);
    else
        event("%s asked on %s, not on the instruments' network (%s): sent nothing", who_asked(in, mac), ifname,
              station_ifname);
}

void Server::count_other(std::int64_t now) {
    ++others;
    if (now - others_told_at < kQuietMs) return;
    event("passed over %d datagram%s that %s no instrument's request, in the last minute at most", others,
          others == 1 ? "" : "s", others == 1 ? "was" : "were");
    others = 0;
    others_told_at = now;
}

// Reads the table again; a table that is now bad leaves the old one serving.
void Server::reload() {
    std::uint8_t station[4];
    std::memcpy(station, &station_addr, sizeof station);
    Refusal refusal;
    if (!read_table(path, station, &staged, &refusal)) {
        char why[kRefusalLineSize];
        refusal_line(path, refusal, why);
        event("table not reloaded: %s; still serving the table read before, of %d instrument%s", why, table.count,
              table.count == 1 ? "" : "s");
        return;
    }
    // An instrument still there, unchanged, keeps its schedule.
    for (int i = 0; i < staged.count; ++i) {
        kept[i] = Schedule{0, kPushes};
        const Instrument* was = find(staged.instruments[i].mac);
        if (was != nullptr && address_of(*was) == address_of(staged.instruments[i]))
            kept[i] = schedule[was - table.instruments];
    }
    table = staged;
    std::memcpy(schedule, kept, sizeof schedule);
    event("table reloaded from %s: %d instrument%s", path, table.count, table.count == 1 ? "" : "s");
}

// A stop with time messages still due: one line naming the instruments
// that will not get them, and which.
void Server::tell_dropped() {
    char (&line)[sizeof dropped] = dropped;
    int owed = 0;
    for (int i = 0; i < table.count; ++i) owed += schedule[i].pushed < kPushes;
    if (owed == 0) return;
    std::size_t at = static_cast<std::size_t>(
        std::snprintf(line, sizeof line, "station: stopping with time messages still due to %d instrument%s, not sent:",
                      owed, owed == 1 ? "" : "s"));
    const char* comma = "";
    for (int i = 0; i < table.count && at < sizeof line; ++i) {
        const int first = schedule[i].pushed + 1;
        if (first > kPushes) continue;
        at += static_cast<std::size_t>(std::snprintf(line + at, sizeof line - at, "%s %s (%s of %d)", comma,
                                                     who(table.instruments[i]),
                                                     first == 1 ? "1, 2 and 3" : first == 2 ? "2 and 3" : "3", kPushes));
        comma = ",";
    }
    event("%s", line);
}

int Server::open(const StationValues& station, const char* table_path, const Table& served) {
    path = table_path;
    station_text = station.station_address;
    station_addr = net::inet_addr(station_text);
    table = served;
    for (int i = 0; i < kMaxInstruments; ++i) {
        schedule[i] = Schedule{0, kPushes};
        asked_dhcp_at[i] = -1;
    }
    offers = Offers{};
    for (Named& n : named) n = Named{};
    others = 0;
    clock_socket = net::kInvalidSocket;
    station_ifindex = 0;
    // Replies leave from the listening socket too.
    listening = open_requests(true);
    return listening == net::kInvalidSocket ? 1 : 0;
}

void Server::close() {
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
    else
        event("station: serving %d instrument%s from %s as %s once it is an address of this computer; waiting for "
              "it (add %s/24 to the interface on the instruments' network)",
              table.count, plural, path, station_text, station_text);
    others_told_at = start - kQuietMs;

    while (!net::stop_requested()) {
        if (net::take_reload_request()) reload();
        std::int64_t now = net::monotonic_ms();
        if (now - looked_at >= kLookEveryMs) look_for_address(now);
        std::int64_t wait = push_due(now);
        if (looked_at + kLookEveryMs - now < wait) wait = looked_at + kLookEveryMs - now;
        std::memset(request, 0, sizeof request);
        net::SockAddrIn from{};
        int ifindex = 0;
        const int got = net::recv_within(listening, request, sizeof request, &from, &ifindex, static_cast<int>(wait));
        if (got == net::kTimedOut) continue;
        if (got == -1) {
            event("recvfrom() failed with error code : %d", net::last_error());
            return 1;
        }
        now = net::monotonic_ms();
        const std::uint8_t* mac = request + bootp::kChaddr;
        const Instrument* in = find(mac);
        const bootp::Asking asking = bootp::describe_request(request, static_cast<std::size_t>(got));
        // A listed instrument's request, or any client's without an address.
        const bool instrument_asks = asking.is_request && (in != nullptr || from.addr == 0);
        if (ifindex != station_ifindex && instrument_asks && now - looked_at >= kLookAgainMs)
            look_for_address(now);  // its card may have changed since the last look
        if (ifindex != station_ifindex) {
            // Only the instruments' network is served.
            if (instrument_asks) name_elsewhere(in, mac, ifindex, now);
            continue;
        }
        if (in != nullptr && bootp::is_instrument_request(request, from.addr, in->mac)) {
            if (asking.dhcp) note_dhcp(*in, now);
            send_reply(*in, asking.dhcp, now);
        } else if (in != nullptr && asking.is_request && from.addr != 0) {
            if (due(mac, Told::kFromAddress, now))
                event("%s asked from %s, not from 0.0.0.0: sent nothing; it is served when it asks without an address",
                      who(*in), net::inet_ntoa(from.addr));
        } else if (instrument_asks) {
            if (due(mac, Told::kUnknown, now)) suggest(mac);  // a BOOTREQUEST from a client without an address
        } else {
            count_other(now);
        }
    }
    tell_dropped();
    event("station: stopped");
    return 0;
}

}  // namespace

int serve(const StationValues& station, const char* path, const Table& table) {
    if (server.open(station, path, table) != 0) return 1;
    const int status = server.serve();
    server.close();
    return status;
}

}  // namespace lab
