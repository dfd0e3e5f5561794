// The lab's server: its state, made ready and released, and its loop,
// which hands each request and each moment to the part whose concern it is.
#include "lab/lab.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lab/server.h"
#include "lab/requests.h"
#include "lab/station_clock.h"
#include "config_rules.h"
#include "console.h"
#include "station.h"

namespace lab {
namespace serving {

// The station address is looked for this often: its card may lose it with
// its link, or be replaced by one with another index. A request that comes
// in elsewhere has it looked for at once, at most this often.
constexpr std::int64_t kLookEveryMs = 500;
constexpr std::int64_t kLookAgainMs = 50;

Kept fresh() {
    Kept k{Schedule{0, kPushes}, kNotWaiting, {}, Pace{}, kNever, false, {}};
    for (std::int64_t& t : k.told_at) t = kNever;
    return k;
}

Server server;

namespace {
// As long as the longest line, one naming a whole table's owed messages.
char said[kMaxInstruments * 72 + 256];

// Says the line, and keeps it in the record's log.
void say(const char* format, std::va_list args) {
    std::vsnprintf(said, sizeof said, format, args);
    std::fputs(said, stdout);
    std::putchar('\n');
    server.status.log.add(said);
    server.status_file.changed();
}
}  // namespace

void event(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    say(format, args);
    va_end(args);
}

void Server::problem(const Instrument& in, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    say(format, args);
    va_end(args);
    char* kept_line = status_of(in).problem;
    std::size_t n = std::strlen(said);
    if (n >= kProblemSize) n = kProblemSize - 1;  // the file's writer mends a sequence cut here
    std::memcpy(kept_line, said, n);
    kept_line[n] = '\0';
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

const Instrument* Server::find_address(std::uint32_t addr) const {
    for (int i = 0; i < table.count; ++i)
        if (address_of(table.instruments[i]) == addr) return &table.instruments[i];
    return nullptr;
}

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

// One datagram into `request`, waiting at most `wait` ms. What came at once
// is read first: the log is written out only when the socket is dry, so
// that a whole table asking at once is taken before any line goes. The
// status waits longer: until no request has come for a moment (a whole
// table's page takes milliseconds to make and write, which a burst's
// later requests would wait out), or for a few seconds at most; and never
// while a time message is near, whose second it could make late.
int Server::receive(std::int64_t wait, net::SockAddrIn* from, int* ifindex) {
    // The time requests first: their answers carry the time they were taken.
    take_time_requests(net::monotonic_ms());
    std::memset(request, 0, sizeof request);
    int got = listening == net::kInvalidSocket ? net::kTimedOut
                                               : net::recv_within(listening, request, sizeof request, from, ifindex, 0);
    if (got != net::kTimedOut) return got;
    console_flush();
    const std::int64_t now = net::monotonic_ms();
    if (status_file.writing() && status_file.due(now)) {
        // The quiet moment first: the schedule's look is the dearer one.
        if ((now - request_at >= kStatusQuietMs || status_file.overdue(now)) && !pushes_within(kStatusWriteClearUs))
            status_file.write_due(status, table, now);
        else if (wait > kStatusQuietMs)
            wait = kStatusQuietMs;  // back to write it once quiet
    }
    if (wait <= 0) return got;
    if (listening == net::kInvalidSocket) {
        // No card to listen on yet: the time requests have none either.
        net::sleep_ms(static_cast<unsigned>(wait < kLookEveryMs ? wait : kLookEveryMs));
        return net::kTimedOut;
    }
    if (time_server.socket() == net::kInvalidSocket)
        return net::recv_within(listening, request, sizeof request, from, ifindex, static_cast<int>(wait));
    const net::Socket both[] = {listening, time_server.socket()};
    const int ready = net::wait_any(both, 2, static_cast<int>(wait));
    if (ready != 1) return ready;
    take_time_requests(net::monotonic_ms());
    return net::recv_within(listening, request, sizeof request, from, ifindex, 0);
}

int Server::open(const StationValues& station, const char* table_path, const Table& served, const Choices& choices) {
    of_one = table_path == nullptr;
    path = of_one ? kValuesSource : table_path;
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
    request_at = 0;
    answers_looked_at = kNever;
    start_status(&status, table.count);
    std::snprintf(status.version, sizeof status.version, "%s", station_version);
    status.started_us = status.table_read_us = net::wall_clock_us();
    std::snprintf(status.address, sizeof status.address, "%s", station_text);
    std::snprintf(status.table_path, sizeof status.table_path, "%s", path);
    status.interface[0] = '\0';
    status.clock = kClockUnknown;
    status.isolated_network = choices.isolated_network;
    status.log = LogTail{};
    status_file.open(choices.status_path, choices.metrics_path);
    clock = net::ClockSync{};
    time_told = false;
    time_failed_at = kNever;
    time_server.start(choices.time_only_when_synchronised, status.started_us);
    // Replies leave from the listening socket too. Where another program
    // holds port 67 of every address, the lab listens on the station's card
    // alone, once a card holds the station address.
    bool held = false;
    card_refused = false;
    listening = open_requests(true, &held);
    on_card = held;
    if (listening == net::kInvalidSocket && !held) return 1;
    if (!on_card) net::set_receive_buffer(listening, kRequestsBufferBytes);  // the system's own size otherwise
    return 0;
}

void Server::close() {
    for (int i = 0; i < table.count; ++i) stop_waiting(kept[i]);
    if (listening != net::kInvalidSocket) net::closesocket(listening);
    time_server.close();
    if (clock_socket != net::kInvalidSocket) net::closesocket(clock_socket);
    listening = clock_socket = net::kInvalidSocket;
    net::cleanup();
}

int Server::serve() {
    const char* plural = table.count == 1 ? "" : "s";
    const std::int64_t start = net::monotonic_ms();
    if (on_card) {
        char holder[96];
        name_holder(net::port_holder(0, bootp::kServerPort), holder, sizeof holder);
        event("station: port 67 of every address is held by %s, for another card: the lab listens on the station's "
              "card alone",
              holder);
    }
    look_for_address(start, false);
    if (card_refused) return 1;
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
    tell_time_server();

    while (!net::stop_requested()) {
        std::int64_t now = net::monotonic_ms();
        if (net::take_reload_request()) ask_reload(now);
        if (reload_asked && now >= reload_at) reload(now);
        const bool look_due = now - looked_at >= kLookEveryMs;
        const bool look_waits = look_due && pushes_within(kAddressLookClearUs);  // for a time message
        if (look_due && !look_waits) look_for_address(now);
        if (card_refused) return 1;
        tell_passed(now);  // at the minute's end, whether or not another request comes
        if (now - clock_looked_at >= kClockLookEveryMs && !pushes_within(kClockLookClearUs)) look_at_clock(now);
        const std::int64_t answers = look_for_answers(now);
        std::int64_t wait = push_due(now);
        if (answers < wait) wait = answers;
        if (!look_waits && looked_at + kLookEveryMs - now < wait) wait = looked_at + kLookEveryMs - now;
        if (reload_asked && reload_at - now < wait) wait = reload_at - now;
        if (status_file.writing() && kWriteAtMostEveryMs < wait) wait = kWriteAtMostEveryMs;
        net::SockAddrIn from{};
        int ifindex = 0;
        const int got = receive(wait, &from, &ifindex);
        if (got == net::kTimedOut) continue;
        if (got == -1) {
            event("recvfrom() failed with error code : %d", net::last_error());
            return 1;
        }
        now = net::monotonic_ms();
        request_at = now;
        const std::uint8_t* mac = request + bootp::kChaddr;
        const Instrument* in = find(mac);
        const bootp::Asking asking = bootp::describe_request(request, static_cast<std::size_t>(got));
        // Only a BOOTREQUEST is served: a listed instrument's, or any
        // client's without an address.
        if (!asking.is_request || (in == nullptr && from.addr != 0)) {
            passed.other();
            status.passed.add(now);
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
                // A site's machine, not an instrument: passed over, not a stranger.
                passed.unknown(ifindex);
                status.passed.add(now);
                tell_passed(now);
            }
            continue;
        }
        // A DHCP client asks from its address to renew it, or to be told
        // the rest.
        if (in != nullptr && (from.addr == 0 || asking.dhcp)) {
            answer(*in, asking, got, now);
        } else if (in != nullptr) {
            if (due(*in, kFromAddress, now)) {
                problem(*in,
                        "%s asked from %s, not from 0.0.0.0: sent nothing; it is served when it asks without an "
                        "address",
                        who(*in), net::inet_ntoa(from.addr));
            }
        } else {
            // A stranger without an address on the instruments' network:
            // named with a line to add, unless a flood of them fills the memory.
            status.strangers.add(now);
            const UnknownNamed::Verdict verdict = unknown_named.take(mac, now);
            const char* offered = nullptr;
            if (verdict == UnknownNamed::Verdict::kName) {
                offered = suggest(mac, now);
            } else if (verdict == UnknownNamed::Verdict::kNoRoom) {
                passed.unknown(ifindex);
                tell_passed(now);
            }
            note_stranger(status.stranger, &status.stranger_count, mac,
                          asking.dhcp ? static_cast<std::uint8_t>(asking.dhcp_type) : kAskedBootp,
                          net::wall_clock_us(), offered);
            status_file.changed();
        }
    }
    tell_passed(net::monotonic_ms(), true);
    tell_owed("station: stopping with time messages still due to", table, kept, nullptr);
    event("station: stopped");
    status_file.write_due(status, table, net::monotonic_ms(), false);
    return 0;
}

}  // namespace serving

int serve(const StationValues& station, const char* path, const Table& table, const Choices& choices) {
    // A log that runs until stopped: a reader that goes must not end it.
    console_start(true);
    if (serving::server.open(station, path, table, choices) != 0) {
        console_finish();
        return 1;
    }
    const int status = serving::server.serve();
    serving::server.close();
    console_finish();
    return status;
}

}  // namespace lab
