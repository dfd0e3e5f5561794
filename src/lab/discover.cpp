#include "lab/discover.h"

#include <cstdio>
#include <cstring>

#include "bootp/bootp.h"
#include "lab/requests.h"
#include "lab/suggest.h"
#include "config_rules.h"
#include "console.h"
#include "escape.h"
#include "net/net.h"
#include "station.h"

namespace lab {

namespace {
#ifdef _WIN32
constexpr char kFirewallHint[] = "station.exe --check says what the firewall does";
#else
constexpr char kFirewallHint[] = "nftables, ufw or firewalld";
#endif
}  // namespace

namespace {

// Well past a /24's instruments, for a site's machines asking beside them;
// requests from further addresses are counted, and the count is told.
constexpr int kRemembered = 1024;
constexpr int kLongestWaitMs = 1000;

const Table no_table{};  // discovery offers lines for a table yet to be written

// What discovery keeps while it listens, set up at its start: one a
// process, in static storage.
struct Listening {
    std::uint8_t station[4];  // the station's, whose /24 the table lines are in
    std::uint8_t seen[kRemembered][6];
    int seen_count;
    int left_out;  // requests from hardware addresses past kRemembered
    int others;    // datagrams that were no request
    Offers offers;
    std::uint8_t datagram[8192];

    void start(const StationValues& values);
    // True the first time `mac` asks (while there is room to remember it).
    bool first_time(const std::uint8_t* mac);
    void name_asking(const std::uint8_t* mac, const bootp::Asking& a, std::uint32_t from, int ifindex,
                     std::int64_t now);
};

Listening listening;

// `label` "TEXT", escaped, after a comma.
void put_text(const char* label, const char* text) {
    std::printf(", %s \"", label);
    write_escaped(stdout, text, std::strlen(text));
    std::printf("\"");
}

void Listening::start(const StationValues& values) {
    const std::uint32_t station_addr = net::inet_addr(values.station_address);
    std::memcpy(station, &station_addr, sizeof station);
    seen_count = 0;
    left_out = 0;
    others = 0;
    offers = Offers{};
}

bool Listening::first_time(const std::uint8_t* mac) {
    for (int i = 0; i < seen_count; ++i)
        if (std::memcmp(seen[i], mac, 6) == 0) return false;
    if (seen_count == kRemembered) {
        ++left_out;
        return false;
    }
    std::memcpy(seen[seen_count++], mac, 6);
    return true;
}

// One line for a hardware address asking for the first time, with a line
// for the table: each gets an address and a name of its own.
void Listening::name_asking(const std::uint8_t* mac, const bootp::Asking& a, std::uint32_t from, int ifindex,
                            std::int64_t now) {
    char ifname[64];
    net::interface_name(ifindex, ifname, sizeof ifname);
    char shown[rules::kMacTextSize];
    rules::format_mac(mac, shown);
    std::printf("%s %s on %s", shown, a.dhcp ? "DHCP" : "BOOTP", ifname);
    if (a.has_vendor_class) put_text("vendor class", a.vendor_class);
    if (a.has_host_name) put_text("host name", a.host_name);
    const std::uint32_t held = from != 0 ? from : a.ciaddr;
    if (held != 0)
        std::printf(", holds %s", net::inet_ntoa(held));
    else
        std::printf(", no address yet");
    char line[kSuggestionSize];
    if (suggest_line(station, no_table, &offers, mac, now, line))
        std::printf("; table line: %s\n", line);
    else
        std::printf("; no address of %u.%u.%u.0/24 left to suggest\n", station[0], station[1], station[2]);
}

}  // namespace

int discover(const StationValues& station, int seconds) {
    console_start(true);
    // As a run listens; nothing is ever sent.
    const net::Socket s = open_requests(false);
    if (s == net::kInvalidSocket) {
        console_finish();
        return 1;
    }
    if (seconds > 0)
        std::printf("station: listening on port 67 for %d s, sending nothing\n", seconds);
    else
        std::printf("station: listening on port 67 until stopped (Ctrl-C), sending nothing\n");

    Listening& l = listening;
    l.start(station);
    const std::int64_t start = net::monotonic_ms();
    while (!net::stop_requested()) {
        const std::int64_t left = seconds > 0 ? start + seconds * 1000LL - net::monotonic_ms() : kLongestWaitMs;
        if (left <= 0) break;
        console_flush();  // before each wait, so that a line shows as its address asks
        std::memset(l.datagram, 0, sizeof l.datagram);
        net::SockAddrIn from{};
        int ifindex = 0;
        const int got = net::recv_within(s, l.datagram, sizeof l.datagram, &from, &ifindex,
                                         static_cast<int>(left < kLongestWaitMs ? left : kLongestWaitMs));
        if (got == net::kTimedOut) continue;
        if (got == -1) {
            std::printf("recvfrom() failed with error code : %d\n", net::last_error());
            console_finish();
            return 1;
        }
        const bootp::Asking a = bootp::describe_request(l.datagram, static_cast<std::size_t>(got));
        if (!a.is_request) {
            ++l.others;
            continue;
        }
        const std::uint8_t* mac = l.datagram + bootp::kChaddr;
        if (l.first_time(mac)) l.name_asking(mac, a, from.addr, ifindex, net::monotonic_ms());
    }
    const long long took = (net::monotonic_ms() - start + 500) / 1000;
    std::printf("station: %d hardware address%s asked in %lld s; %d other datagram%s passed over", l.seen_count,
                l.seen_count == 1 ? "" : "es", took, l.others, l.others == 1 ? "" : "s");
    if (l.left_out > 0)
        std::printf("; %d request%s from further hardware addresses left out (%d are remembered at most)", l.left_out,
                    l.left_out == 1 ? "" : "s", kRemembered);
    // Nothing asked: what stops an instrument's request, as often found.
    if (l.seen_count == 0)
        std::printf(": no request reached this computer; check that the firewall lets UDP port 67 in (%s), that the "
                    "instrument is cabled to this computer's card on its network, and that it is set to BOOTP or "
                    "DHCP; then power it off and on while listening",
                    kFirewallHint);
    std::printf("\n");
    net::closesocket(s);
    net::cleanup();
    console_finish();
    return 0;
}

}  // namespace lab
