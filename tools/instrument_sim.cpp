// A stand-in for the instrument, for the wire tests and for checking a
// station before the instrument is connected. It asks for its address the way
// the instrument does, checks the reply against what it asked, takes the
// address, receives the three time messages, and reports what it saw.
//
// It shares no code with the tool: what it expects it works out from its own
// request, so that a fault in the tool's layout cannot hide in both.
//
// Exit status: 0 when the reply and three well-formed time messages arrived,
// 1 with a one-line reason otherwise, 2 for a usage error.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// What a station of the default build hands out; each but the mask can be
// set to match a station built for another instrument.
const char* const kDefaultStationAddress = "10.1.1.100";
const char* const kDefaultInstrumentAddress = "10.1.1.101";
const char* const kDefaultInstrumentMac = "00:01:e6:02:e4:51";
const char* const kDefaultInstrumentName = "instr1";
const char* const kSubnetMask = "255.255.255.0";

constexpr std::uint16_t kServerPort = 67;
constexpr std::uint16_t kClientPort = 68;
constexpr std::uint16_t kTimePort = 123;
// check_time_message subtracts this from a time message's 32-bit seconds field so the result can
// be compared with CLOCK_REALTIME seconds from wall_now.
constexpr std::uint32_t kNtpEraOffset = 2208988800u;
// Time messages each instrument must receive; it sizes the schedule arrays in main and Asker and
// the three wanted delays in burst.
constexpr int kTimeMessages = 3;

// Everything the command line sets. burst copies it into each Asker::opt and then overrides the
// hardware address, address and name for that instrument.
struct Options {
    std::string interface;
    // The mask is not an option: check_offer requires every offer to carry exactly this mask, and
    // burst gives each alias address this mask.
    std::uint32_t station_address = 0;     // network order
    std::uint32_t instrument_address = 0;  // network order
    std::uint8_t instrument_mac[6] = {};
    std::string instrument_name = kDefaultInstrumentName;
    // Number of foreign datagrams send_foreign sends before the request; parse turns a negative
    // count into a usage error.
    int foreign = 0;
    // Counted from the request in single mode, and from the last request of the burst in table
    // mode.
    double reply_timeout_s = 10;
    // Counted from the reply in single mode; in burst it runs on from the end of the reply wait.
    double time_timeout_s = 10;
    // Used only when seeded is set, so --seed 0 is honoured, and without --seed the generator is
    // seeded from random_device.
    unsigned seed = 0;
    bool seeded = false;
    bool reply_only = false;      // stop at the reply: for timing any responder
    double flood_seconds = 0;     // only flood, for this long
    double flood_rate = 0;        // datagrams a second; 0 for as fast as it goes
    std::string table;            // act as every instrument of this table at once
    std::vector<std::string> unknown;  // and ask with these hardware addresses too
};

// Writes to stdout, like say, so the one-line reason follows the progress lines on the same
// stream; std::exit flushes it and gives status 1.
[[noreturn]] void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("instrument: FAILED: ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputs("\n", stdout);
    va_end(args);
    std::exit(1);
}

// Flushes after every line, so progress shows at once even when stdout is a pipe read by a test.
void say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("instrument: ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    va_end(args);
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: instrument_sim --interface IF [--foreign N] [--reply-timeout S] [--time-timeout S] [--seed N]\n"
        "                      [--station-address A] [--instrument-address A] [--instrument-mac M]\n"
        "                      [--instrument-name N] [--reply-only] [--flood-seconds S [--flood-rate R]]\n"
        "                      [--table FILE [--unknown M]...]\n"
        "  Sends a BOOTP request from 0.0.0.0 on IF with the instrument's hardware address,\n"
        "  first N foreign datagrams if asked, then reports the reply and the time messages.\n"
        "  The station configuration it expects defaults to 10.1.1.100, 10.1.1.101,\n"
        "  00:01:e6:02:e4:51 and instr1, as a station's default build.\n"
        "  --reply-only stops at the reply (any reply to its request), after timing it.\n"
        "  --flood-seconds sends only foreign datagrams, R a second (0: as fast as it can).\n"
        "  --table acts as every instrument of FILE (lines \"MAC ADDRESS NAME\", # comments) at\n"
        "  once, each asking within milliseconds, and as the hardware addresses of --unknown,\n"
        "  which must get nothing; it reports each instrument and the burst's figures.\n",
        stderr);
    // Status 2 keeps usage errors apart from test failures, which exit with 1.
    std::exit(2);
}

// Returns the address in network order. Any text inet_pton rejects, such as "10.1.1", ends the run
// as a usage error.
std::uint32_t parse_address(const char* text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) usage();
    return a.s_addr;
}

// Accepts exactly 17 characters: six two-digit hex groups, each separator ':' or '-', and the
// separators may be mixed. The length check rejects forms %2x would still read, such as
// "0:1:2:3:4:5" (11 characters), and any trailing text.
void parse_mac(const char* text, std::uint8_t mac[6]) {
    unsigned b[6];
    char sep[5];
    if (std::sscanf(text, "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &b[0], &sep[0], &b[1], &sep[1], &b[2], &sep[2], &b[3],
                    &sep[3], &b[4], &sep[4], &b[5]) != 11 ||
        std::strlen(text) != 17)
        usage();
    for (char c : sep)
        if (c != ':' && c != '-') usage();
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(b[i]);
}

// The defaults are parsed first, so the matching options override them. Every option except
// --reply-only takes the next argument as its value.
Options parse(int argc, char** argv) {
    Options o;
    o.station_address = parse_address(kDefaultStationAddress);
    o.instrument_address = parse_address(kDefaultInstrumentAddress);
    parse_mac(kDefaultInstrumentMac, o.instrument_mac);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reply-only") {
            o.reply_only = true;
            continue;
        }
        // An option given last, with nothing after it, is a usage error rather than a read past
        // argv.
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--interface") o.interface = v;
        else if (a == "--foreign") o.foreign = std::atoi(v);
        else if (a == "--reply-timeout") o.reply_timeout_s = std::atof(v);
        else if (a == "--time-timeout") o.time_timeout_s = std::atof(v);
        else if (a == "--flood-seconds") o.flood_seconds = std::atof(v);
        else if (a == "--flood-rate") o.flood_rate = std::atof(v);
        else if (a == "--station-address") o.station_address = parse_address(v);
        else if (a == "--instrument-address") o.instrument_address = parse_address(v);
        else if (a == "--instrument-mac") parse_mac(v, o.instrument_mac);
        else if (a == "--instrument-name") o.instrument_name = v;
        else if (a == "--table") o.table = v;
        else if (a == "--unknown") o.unknown.push_back(v);
        else if (a == "--seed") o.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10)), o.seeded = true;
        else usage();
    }
    // An interface is required, a negative --foreign is refused, and --unknown is allowed only
    // together with --table.
    if (o.interface.empty() || o.foreign < 0 || (o.table.empty() && !o.unknown.empty())) usage();
    return o;
}

// inet_addr gives network order, the same order as parse_address, so results compare directly with
// Options fields.
std::uint32_t addr(const char* text) { return inet_addr(text); }

// inet_ntoa writes into one static buffer. Copying it into a std::string on return lets several
// addr_text calls appear in one say or fail argument list.
std::string addr_text(std::uint32_t a) {
    in_addr in{};
    in.s_addr = a;
    return inet_ntoa(in);
}

// Writes most significant byte first, the order of every IP, UDP and BOOTP field it fills.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The value is already in network order, so its bytes are copied as they lie, without put16's byte
// ordering.
void put_addr(Bytes& b, std::size_t at, std::uint32_t network_order) { std::memcpy(&b[at], &network_order, 4); }

// Internet checksum partial sum of big-endian 16-bit words; an odd last byte counts as the high
// half of a zero-padded word. Passing sum in lets the UDP pseudo-header total carry into the
// datagram's sum.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
    return sum;
}

// Adds the carries back until the sum fits 16 bits, then complements it. For example 0x1FFFE folds
// to 0xFFFF, whose complement is 0.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet carrying one UDP datagram, checksums included.
Bytes udp_packet(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, const Bytes& payload) {
    // The UDP length includes its 8-byte header. A 300-byte request gives udp_len 308 and a
    // 328-byte packet.
    const std::size_t udp_len = 8 + payload.size();
    Bytes p(20 + udp_len, 0);
    p[0] = 0x45;  // IPv4, 20-byte header
    // The IP total length covers header and datagram: 20 + udp_len.
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;  // TTL
    p[9] = IPPROTO_UDP;
    put_addr(p, 12, src);
    put_addr(p, 16, dst);
    // The header checksum is taken over the 20-byte header while bytes 10..11 are still zero,
    // after every other header field is in place.
    put16(p, 10, fold(sum16(p.data(), 20)));

    put16(p, 20, sport);
    put16(p, 22, dport);
    put16(p, 24, static_cast<std::uint16_t>(udp_len));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    // The source and destination addresses lie next to each other at bytes 12..19, so one 8-byte
    // sum covers both. Protocol and UDP length complete the pseudo-header as plain numbers.
    std::uint32_t pseudo = sum16(&p[12], 8);  // source and destination
    pseudo += IPPROTO_UDP + static_cast<std::uint32_t>(udp_len);
    std::uint16_t check = fold(sum16(&p[20], udp_len, pseudo));
    // A computed checksum of 0 is sent as 0xFFFF, because 0 in this field means the sender
    // computed no checksum.
    put16(p, 26, check == 0 ? 0xFFFF : check);
    return p;
}

// The packet socket and the interface facts open_link reads. mtu stays 1500 when the MTU ioctl
// fails; mac serves only the note in main.
struct Link {
    int fd = -1;  // packet socket: IPv4 packets in and out, as real clients use
    int index = 0;
    int mtu = 1500;
    std::uint8_t mac[6] = {};
};

// A SOCK_DGRAM packet socket for ETH_P_IP: the kernel adds and strips the Ethernet header, so
// frames are written and read from the IP header on. Opening it needs root.
Link open_link(const std::string& name) {
    Link l;
    l.fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (l.fd < 0) fail("packet socket: %s (needs root)", std::strerror(errno));
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    // The same ifreq is reused for each ioctl. The name stays in place while each answer
    // overwrites the union, so each result is copied out before the next call.
    if (ioctl(l.fd, SIOCGIFINDEX, &req) < 0) fail("no interface %s: %s", name.c_str(), std::strerror(errno));
    l.index = req.ifr_ifindex;
    if (ioctl(l.fd, SIOCGIFHWADDR, &req) < 0) fail("hardware address of %s: %s", name.c_str(), std::strerror(errno));
    std::memcpy(l.mac, req.ifr_hwaddr.sa_data, 6);
    if (ioctl(l.fd, SIOCGIFMTU, &req) == 0) l.mtu = req.ifr_mtu;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = l.index;
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) fail("bind to %s: %s", name.c_str(), std::strerror(errno));
    // Not its own packets back: under a flood they would crowd out the reply.
    const int on = 1;
    setsockopt(l.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    return l;
}

// The destination hardware address is all ones, so every station on the link receives the frame
// whatever its IP settings. A failed send ends the run.
void broadcast_frame(const Link& l, const Bytes& packet) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = l.index;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    if (sendto(l.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        fail("sending %zu bytes: %s", packet.size(), std::strerror(errno));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Clamped at 0 because poll treats a negative timeout as waiting forever; a deadline already past
// then gives an immediate check.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A 300-byte BOOTP request. The xid sits in bytes 4..7, most significant first, and reply matching
// in main and burst compares exactly those four bytes. The broadcast flag asks for a broadcast
// reply, which main later insists on.
Bytes bootrequest(const std::uint8_t mac[6], std::uint32_t xid) {
    Bytes r(300, 0);
    r[0] = 1;  // BOOTREQUEST
    r[1] = 1;  // Ethernet
    r[2] = 6;
    put16(r, 4, static_cast<std::uint16_t>(xid >> 16));
    put16(r, 6, static_cast<std::uint16_t>(xid));
    put16(r, 8, 4);       // secs
    put16(r, 10, 0x8000);  // broadcast flag
    // chaddr starts at byte 28, followed by sname and file, which stay zero.
    std::memcpy(&r[28], mac, 6);
    const std::uint8_t vend[] = {99, 130, 83, 99,        // magic cookie
                                 55, 4, 1, 3, 12, 42,    // parameters it would like
                                 60, 4, 'l', 'a', 'b', '1',  // a class identifier of its own
                                 255};
    // The vendor area starts at byte 236. Bytes after the end option stay zero up to 300.
    std::memcpy(&r[236], vend, sizeof vend);
    return r;
}

// The reply a station must give to `request`, worked out from the request and
// the station configuration alone.
Bytes expected_reply(const Options& opt, const Bytes& request) {
    // Fields 1..15 are htype, hlen, hops, xid, secs, flags and ciaddr, echoed from the request.
    // yiaddr at 16 is the instrument, and siaddr and giaddr at 20 and 24 are both the station.
    // Bytes 28..239 (chaddr, sname, file, cookie) are echoed, so sname and file must come back
    // zero.
    Bytes e(300, 0);
    e[0] = static_cast<std::uint8_t>(request[0] + 1);
    std::copy(request.begin() + 1, request.begin() + 16, e.begin() + 1);
    put_addr(e, 16, opt.instrument_address);
    put_addr(e, 20, opt.station_address);
    put_addr(e, 24, opt.station_address);
    std::copy(request.begin() + 28, request.begin() + 240, e.begin() + 28);
    return e;  // options are checked one by one
}

// Offer holds what read_options finds. -1 and the empty name mean an option was absent, so
// check_offer fails on a missing option instead of accepting a default.
struct Offer {
    std::uint32_t yiaddr = 0, siaddr = 0, giaddr = 0, mask = 0;
    int boot_size = -1;
    std::string host;
    // Options 145, 146 and 147, in that order.
    int site[3] = {-1, -1, -1};
};

// Called only after check_reply has confirmed 300 bytes, so the fixed offsets 16..27 are in range.
// Addresses are copied raw and stay in network order. The walk starts at 240, just past the
// cookie.
Offer read_options(const Bytes& reply) {
    Offer o;
    std::memcpy(&o.yiaddr, &reply[16], 4);
    std::memcpy(&o.siaddr, &reply[20], 4);
    std::memcpy(&o.giaddr, &reply[24], 4);
    std::size_t i = 240;
    while (i < reply.size() && reply[i] != 255) {
        if (reply[i] == 0) {
            ++i;
            continue;
        }
        // Both the length byte and the value must lie inside the reply. For example, an option at
        // 296 with length 5 needs up to 303 > 300 and fails.
        if (i + 1 >= reply.size() || i + 2 + reply[i + 1] > reply.size()) fail("option %d runs past the reply", reply[i]);
        const std::uint8_t code = reply[i], len = reply[i + 1];
        const std::uint8_t* v = &reply[i + 2];
        // Options of an unexpected length are skipped. Their Offer field keeps its absent value
        // and check_offer reports it.
        if (code == 1 && len == 4) std::memcpy(&o.mask, v, 4);
        if (code == 13 && len == 2) o.boot_size = v[0] << 8 | v[1];
        // The host name takes the option's full length and is not checked for a terminator.
        if (code == 12) o.host.assign(reinterpret_cast<const char*>(v), len);
        if (code >= 145 && code <= 147 && len == 1) o.site[code - 145] = v[0];
        i += 2u + len;
    }
    // Leaving the loop at the end of the buffer, not on 255, means no end option was found.
    if (i >= reply.size()) fail("the reply's options have no end option");
    // Every byte after the end option must be zero padding.
    for (std::size_t j = i + 1; j < reply.size(); ++j)
        if (reply[j] != 0) fail("reply byte %zu, after the end option, is %d, not zero", j, reply[j]);
    return o;
}

// Waits for a UDP datagram to `port` on the link; returns its payload.
bool receive_udp(const Link& l, std::uint16_t port, Clock::time_point deadline, Bytes* payload, std::uint32_t* src,
                 std::uint16_t* sport, std::uint32_t* dst) {
    // 65536 bytes hold any IPv4 packet, so a large foreign datagram is never cut short.
    std::uint8_t buf[65536];
    for (;;) {
        pollfd p{l.fd, POLLIN, 0};
        // With the deadline already reached, poll returns at once, and burst uses this to drain
        // only what is already queued.
        const int ready = poll(&p, 1, ms_left(deadline));
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll: %s", std::strerror(errno));
        }
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(l.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // 28 is the smallest IPv4 header plus a UDP header. Frames this host sent are dropped here
        // whatever the socket option in open_link achieved.
        if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
        const std::size_t ihl = (buf[0] & 0x0F) * 4u;
        if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < ihl + 8) continue;
        const std::uint8_t* udp = buf + ihl;
        // Bytes 2..3 are the destination port, so any source port passes here; main and burst
        // check the source port afterwards.
        if ((udp[2] << 8 | udp[3]) != port) continue;
        const std::size_t udp_len = static_cast<std::size_t>(udp[4] << 8 | udp[5]);
        // The UDP length must fit in what arrived. Bytes past it, such as link padding, are left
        // out of the payload.
        if (udp_len < 8 || ihl + udp_len > static_cast<std::size_t>(n)) continue;
        payload->assign(udp + 8, udp + udp_len);
        // Addresses are copied raw, in network order, for comparison with Options fields.
        std::memcpy(src, buf + 12, 4);
        std::memcpy(dst, buf + 16, 4);
        *sport = static_cast<std::uint16_t>(udp[0] << 8 | udp[1]);
        return true;
    }
}

// Gives `name` (an interface, or an alias "IF:N" for a further address) the
// address and mask.
void configure_address(const std::string& name, std::uint32_t address, std::uint32_t mask) {
    // SIOCSIFADDR on an alias name such as "eth0:2" adds a further address to the interface rather
    // than replacing the first one.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    auto* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = address;
    if (ioctl(fd, SIOCSIFADDR, &req) < 0) fail("setting %s on %s: %s", addr_text(address).c_str(), name.c_str(), std::strerror(errno));
    // The same request is reused, and only the address field changes to carry the mask.
    sin->sin_addr.s_addr = mask;
    if (ioctl(fd, SIOCSIFNETMASK, &req) < 0) fail("setting the mask on %s: %s", name.c_str(), std::strerror(errno));
    close(fd);
}

// Foreign datagrams of four kinds in turn, as a busy network would carry.
void send_foreign(const Link& l, const std::uint8_t mac[6], int count, std::mt19937& rng) {
    // The IP and UDP headers take 28 bytes, so an MTU of 1500 allows 1472 bytes of payload.
    const std::size_t max_payload = static_cast<std::size_t>(l.mtu) - 28;
    std::uniform_int_distribution<int> byte(0, 255);
    int kinds[4] = {};
    for (int i = 0; i < count; ++i) {
        // Kinds rotate by index, so a count of 10 sends 3, 3, 2 and 2 of kinds 0 to 3.
        const int kind = i % 4;
        ++kinds[kind];
        Bytes payload;
        std::uint32_t src = 0;
        if (kind == 0) {  // garbage from another computer
            payload.resize(std::uniform_int_distribution<std::size_t>(0, 1472)(rng));
            src = addr("10.1.1.77");
        } else if (kind == 1 || kind == 2) {  // a request from 0.0.0.0 with another hardware address, or ours from an address
            std::uint8_t other[6];
            std::memcpy(other, mac, 6);
            if (kind == 1) other[5] ^= 0x5A;
            payload = bootrequest(other, static_cast<std::uint32_t>(rng()));
            // Randomises everything from byte 240, keeping the cookie at 236..239, so the station
            // must cope with arbitrary options.
            for (std::size_t j = 240; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(byte(rng));
            src = kind == 1 ? 0 : addr("10.1.1.150");
        } else {  // the largest the link carries, past the tool's 8192-byte buffer where the MTU allows
            payload.resize(std::uniform_int_distribution<std::size_t>(max_payload / 2, max_payload)(rng));
            src = addr("10.1.1.77");
        }
        // Requests keep their BOOTP header; the other two kinds are random from the first byte.
        if (kind != 1 && kind != 2)
            for (auto& b : payload) b = static_cast<std::uint8_t>(byte(rng));
        if (kind == 0 || kind == 3)  // never by chance the instrument's own address
            if (payload.size() >= 34 && std::memcmp(&payload[28], mac, 6) == 0) payload[33] ^= 1;
        broadcast_frame(l, udp_packet(src, kClientPort, addr("255.255.255.255"), kServerPort, payload));
        // At 2 ms per frame, 1000 foreign datagrams take at least 2 s before the request goes out.
        usleep(2000);  // paced, so that the station's receive queue never overflows
    }
    if (count > 0)
        say("sent %d foreign datagrams: %d garbage, %d with another hardware address from 0.0.0.0, "
            "%d with this hardware address from 10.1.1.150, %d of up to %zu bytes",
            count, kinds[0], kinds[1], kinds[2], kinds[3], max_payload);
}

// Garbage datagrams of a request's size from another computer, for a while,
// at a steady rate or as fast as the link takes them.
void flood(const Link& l, double seconds, double rate, std::mt19937& rng) {
    // One packet is built once and sent again and again, so the rate is limited only by sendto and
    // the pacing.
    Bytes payload(300);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    payload[28] = 0xEE;  // never the instrument's hardware address
    const Bytes packet = udp_packet(addr("10.1.1.77"), kClientPort, addr("255.255.255.255"), kServerPort, payload);
    const auto start = Clock::now();
    long sent = 0;
    for (;;) {
        const double elapsed = ms_since(start) / 1000;
        if (elapsed >= seconds) break;
        // Sends only while the count is below elapsed × rate. For example, at rate 1000 after 0.5
        // s, 500 may be out; beyond that it sleeps 100 µs and checks again. A rate of 0 skips the
        // pacing.
        if (rate > 0 && static_cast<double>(sent) >= elapsed * rate) {
            usleep(100);
            continue;
        }
        broadcast_frame(l, packet);
        ++sent;
    }
    // The rate shown divides by the requested seconds, not by the measured end of the loop.
    say("flooded %ld datagrams in %.1f s: %.0f a second", sent, seconds, static_cast<double>(sent) / seconds);
}

// Requires exactly 300 bytes and compares bytes 0..239 (fixed fields and cookie) one by one,
// failing at the first difference. Options from 240 on are left to read_options and check_offer.
void check_reply(const Options& opt, const Bytes& request, const Bytes& reply) {
    if (reply.size() != 300) fail("the reply is %zu bytes, not 300", reply.size());
    const Bytes expected = expected_reply(opt, request);
    for (std::size_t i = 0; i < 240; ++i)
        if (reply[i] != expected[i]) fail("reply byte %zu is %d, expected %d", i, reply[i], expected[i]);
}

// Declared ahead so report_offer can print every field before the first mismatch ends the run.
void check_offer(const Options& opt, const Offer& o);

// Prints before checking, so a failing run still shows the whole offer it received.
void report_offer(const Options& opt, const Offer& o) {
    say("  address %s, server %s, gateway %s", addr_text(o.yiaddr).c_str(), addr_text(o.siaddr).c_str(),
        addr_text(o.giaddr).c_str());
    say("  subnet mask %s, boot file size %d, host name \"%s\"", addr_text(o.mask).c_str(), o.boot_size, o.host.c_str());
    say("  option 145 = %d, option 146 = %d, option 147 = %d", o.site[0], o.site[1], o.site[2]);
    check_offer(opt, o);
}

void check_offer(const Options& opt, const Offer& o) {
    // yiaddr must be the instrument and both siaddr and giaddr the station, the same values
    // expected_reply puts in bytes 16..27.
    if (o.yiaddr != opt.instrument_address || o.siaddr != opt.station_address || o.giaddr != opt.station_address)
        fail("the offer to %s is %s from %s, expected %s from %s", opt.instrument_name.c_str(), addr_text(o.yiaddr).c_str(),
             addr_text(o.siaddr).c_str(), addr_text(opt.instrument_address).c_str(), addr_text(opt.station_address).c_str());
    if (o.mask != addr(kSubnetMask)) fail("subnet mask %s, expected %s", addr_text(o.mask).c_str(), kSubnetMask);
    // Fixed values that every offer must carry; an absent option fails here with -1 or an empty
    // name.
    if (o.boot_size != 1) fail("boot file size %d, expected 1", o.boot_size);
    if (o.host != opt.instrument_name) fail("host name \"%s\", expected \"%s\"", o.host.c_str(), opt.instrument_name.c_str());
    if (o.site[0] != 100 || o.site[1] != 1 || o.site[2] != 1) fail("site options %d %d %d, expected 100 1 1", o.site[0], o.site[1], o.site[2]);
}

// Checks one time message and returns its seconds as system-clock seconds.
double check_time_message(const Bytes& m, int n) {
    // 48 bytes is a time message without extension fields.
    if (m.size() != 48) fail("time message %d is %zu bytes, not 48", n, m.size());
    const std::uint8_t head[] = {0xDC, 0, 10, 0xFA, 0, 0, 0, 0, 0, 1, 4, 0};
    // The first 12 bytes must match this fixed header exactly.
    if (std::memcmp(m.data(), head, sizeof head) != 0) fail("time message %d has an unexpected header", n);
    // Bytes 12..31 (reference id, reference and originate timestamps) must all be zero.
    for (std::size_t i = 12; i < 32; ++i)
        if (m[i] != 0) fail("time message %d: byte %zu is not zero", n, i);
    // The receive timestamp at 32..39 must equal the transmit timestamp at 40..47. With the next
    // check, both fractions are then zero.
    if (std::memcmp(&m[32], &m[40], 8) != 0) fail("time message %d: receive and transmit times differ", n);
    if (get32(&m[36]) != 0) fail("time message %d: the fraction is not zero", n);
    // Only whole seconds are carried, so the offset worked out from this value includes up to 1 s
    // of truncation.
    return static_cast<double>(get32(&m[40]) - kNtpEraOffset);  // this era: 1970 to 2036
}

// Drops any fraction of a second, and formats in UTC through gmtime_r.
std::string utc_text(double unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// One datagram on the time socket, with the address it was sent to.
ssize_t receive_time_message(int fd, std::uint8_t* buf, std::size_t size, sockaddr_in* from, std::uint32_t* to) {
    // IP_PKTINFO, set in time_socket, attaches the local address each datagram was sent to. One
    // wildcard socket can then tell apart time messages to different alias addresses.
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &msg, 0);
    // Control messages are read only if recvmsg succeeded. Without a pktinfo message, *to keeps
    // the value the caller set, 0 in both callers.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *to = info.ipi_addr.s_addr;
        }
    }
    return got;
}

// Wall clock, unlike the steady Clock, because the seconds a time message carries are compared
// against it.
double wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Port 123 of every address, telling where each datagram was sent.
int time_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kTimePort);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0)
        fail("binding port %d: %s", kTimePort, std::strerror(errno));
    return fd;
}

// One of the instruments a burst acts as.
struct Asker {
    // A copy of the command-line options with this instrument's hardware address, address and
    // name, so check_reply and check_offer work on it unchanged.
    Options opt;  // its values, as a single instrument's
    std::string mac_text;
    // False for --unknown hardware addresses, which must get no reply; these keep the command-line
    // address and name.
    bool listed = true;
    Bytes request;
    Clock::time_point asked, replied;
    // Stays -1 until a reply arrives, and burst uses it as the has-replied flag.
    double latency_ms = -1;
    int times = 0;
    // Milliseconds after this instrument's reply at which each time message arrived.
    double after_reply_ms[kTimeMessages] = {};
};

// A '#' cuts the rest of a line. Blank lines give sscanf 0 or EOF and are skipped, lines with one
// or two fields fail, and text after a third field is ignored. A bad MAC or address ends the run
// as a usage error.
std::vector<Asker> read_burst_table(const Options& opt) {
    std::FILE* f = std::fopen(opt.table.c_str(), "r");
    if (f == nullptr) fail("%s: %s", opt.table.c_str(), std::strerror(errno));
    std::vector<Asker> askers;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        char mac[64], address[64], name[64];
        // %63s keeps each field within its 64-byte buffer.
        const int fields = std::sscanf(line, "%63s %63s %63s", mac, address, name);
        if (fields <= 0) continue;
        if (fields != 3) fail("%s: a line without MAC, address and name", opt.table.c_str());
        Asker a;
        a.opt = opt;
        parse_mac(mac, a.opt.instrument_mac);
        a.opt.instrument_address = parse_address(address);
        a.opt.instrument_name = name;
        a.mac_text = mac;
        askers.push_back(a);
    }
    std::fclose(f);
    for (const std::string& mac : opt.unknown) {
        Asker a;
        a.opt = opt;
        parse_mac(mac.c_str(), a.opt.instrument_mac);
        a.mac_text = mac;
        a.listed = false;
        askers.push_back(a);
    }
    return askers;
}

// Nearest rank: index ceil(p·n)−1. With 5 values, p=0.5 gives ceil(2.5)−1 = 2, the middle one, and
// p=1.0 gives 4, the largest. Taking the vector by value keeps the caller's order.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1];
}

// Acts as every instrument of the table at once, and as the unknown ones:
// each asks within milliseconds of the others; each listed one must get its
// own reply and its three time messages on its own schedule, each unknown
// one nothing.
int burst(const Options& opt, const Link& link, std::mt19937& rng) {
    std::vector<Asker> askers = read_burst_table(opt);
    // Opened before any request is sent, so no early time message is lost; -1 in reply-only mode,
    // where poll then watches only the link.
    const int ntp = opt.reply_only ? -1 : time_socket();
    // Requests go out back to back, each with its own xid from rng, which is how replies are told
    // apart.
    for (Asker& a : askers) {
        a.request = bootrequest(a.opt.instrument_mac, static_cast<std::uint32_t>(rng()));
        a.asked = Clock::now();
        broadcast_frame(link, udp_packet(0, kClientPort, addr("255.255.255.255"), kServerPort, a.request));
    }
    const double spread_ms = std::chrono::duration<double, std::milli>(askers.back().asked - askers.front().asked).count();
    say("asked as %zu instruments within %.3f ms", askers.size(), spread_ms);

    // Every reply, and every time message, until all have come or the time
    // is up; a reply to an unknown instrument fails at once.
    const auto last_ask = askers.back().asked;
    // Replies are due within reply_timeout of the last request, and time messages until
    // time_timeout after that. With 10 s and 10 s the burst ends at most 20 s after the last
    // request.
    const auto reply_deadline = last_ask + std::chrono::milliseconds(static_cast<long>(opt.reply_timeout_s * 1000));
    const auto end = reply_deadline + std::chrono::milliseconds(static_cast<long>(opt.time_timeout_s * 1000));
    std::size_t listed = 0, replied = 0, timed = 0;
    for (const Asker& a : askers) listed += a.listed;
    const std::size_t want_times = opt.reply_only ? 0 : listed * kTimeMessages;
    // While replies are outstanding, the loop ends at reply_deadline; once all have replied it
    // continues to end for the time messages.
    while ((replied < listed || timed < want_times) && Clock::now() < (replied < listed ? reply_deadline : end)) {
        pollfd p[2] = {{link.fd, POLLIN, 0}, {ntp, POLLIN, 0}};
        // A 10 ms poll wakes the loop often enough to re-check the deadlines even when nothing
        // arrives.
        if (poll(p, ntp == -1 ? 1 : 2, 10) < 0 && errno != EINTR) fail("poll: %s", std::strerror(errno));
        Bytes reply;
        std::uint32_t src = 0, dst = 0;
        std::uint16_t sport = 0;
        // A deadline of now gives poll a timeout of 0, so this reads only datagrams already queued
        // and never waits.
        while (receive_udp(link, kClientPort, Clock::now(), &reply, &src, &sport, &dst)) {
            for (Asker& a : askers) {
                // Matched by xid in bytes 4..7; a datagram shorter than 8 bytes cannot match any
                // request.
                if (reply.size() < 8 || std::memcmp(&reply[4], &a.request[4], 4) != 0) continue;
                if (!a.listed) fail("the unknown instrument %s got a reply", a.mac_text.c_str());
                if (a.latency_ms >= 0) fail("%s got a second reply", a.opt.instrument_name.c_str());
                a.replied = Clock::now();
                a.latency_ms = std::chrono::duration<double, std::milli>(a.replied - a.asked).count();
                ++replied;
                // In reply-only mode only the timing is kept, and none of the checks below run.
                if (opt.reply_only) break;
                if (sport != kServerPort || dst != addr("255.255.255.255"))
                    fail("the reply to %s should come from port %d to 255.255.255.255", a.opt.instrument_name.c_str(), kServerPort);
                check_reply(a.opt, a.request, reply);
                check_offer(a.opt, read_options(reply));
                // The alias number is the asker's position, so the third asker on eth0 gets
                // eth0:2. With the address on this host, the time messages sent to it are
                // delivered to the wildcard socket.
                configure_address(opt.interface + ":" + std::to_string(&a - askers.data()), a.opt.instrument_address,
                                  addr(kSubnetMask));
            }
        }
        // The time socket is read only when poll flagged it, so recvmsg never blocks the loop.
        if (ntp == -1 || (p[1].revents & POLLIN) == 0) continue;
        std::uint8_t buf[2048];
        sockaddr_in from{};
        std::uint32_t to = 0;
        const ssize_t got = receive_time_message(ntp, buf, sizeof buf, &from, &to);
        if (got < 0) fail("receiving a time message: %s", std::strerror(errno));
        const double now = wall_now();
        Asker* a = nullptr;
        for (Asker& each : askers)
            if (each.listed && each.opt.instrument_address == to) a = &each;
        if (a == nullptr) fail("a time message to %s, which no instrument asked for", addr_text(to).c_str());
        // A message before that instrument's reply, or a fourth one, ends the run.
        if (a->latency_ms < 0 || a->times == kTimeMessages) fail("a time message to %s before its reply or past its third", addr_text(to).c_str());
        const double offset = check_time_message(Bytes(buf, buf + got), a->times + 1) - now;
        // The carried time may differ from this host's clock by at most 2 s either way.
        if (std::fabs(offset) > 2.0) fail("a time message to %s is %.3f s off this clock", addr_text(to).c_str(), offset);
        if (from.sin_addr.s_addr != opt.station_address) fail("a time message came from %s", addr_text(from.sin_addr.s_addr).c_str());
        // Stored against this asker's own reply time, so each instrument's schedule is measured
        // independently.
        a->after_reply_ms[a->times++] = ms_since(a->replied);
        ++timed;
    }

    std::vector<double> latencies;
    double worst_error = 0;
    // Wanted arrival times after the reply. worst_error is the largest absolute deviation over
    // every listed instrument and message.
    const double want[kTimeMessages] = {1000, 3000, 6000};
    for (const Asker& a : askers) {
        if (!a.listed) continue;
        // Checked only now, so every reply that did arrive in time has been processed first.
        if (a.latency_ms < 0) fail("%s %s got no reply within %g s", a.opt.instrument_name.c_str(), a.mac_text.c_str(), opt.reply_timeout_s);
        latencies.push_back(a.latency_ms);
        if (opt.reply_only) {
            say("%s %s: latency_ms=%.3f", a.opt.instrument_name.c_str(), a.mac_text.c_str(), a.latency_ms);
            continue;
        }
        if (a.times < kTimeMessages) fail("%s got %d time messages of 3", a.opt.instrument_name.c_str(), a.times);
        for (int n = 0; n < kTimeMessages; ++n) worst_error = std::max(worst_error, std::fabs(a.after_reply_ms[n] - want[n]));
        say("%s %s: latency_ms=%.3f schedule_ms=%.1f,%.1f,%.1f", a.opt.instrument_name.c_str(), a.mac_text.c_str(),
            a.latency_ms, a.after_reply_ms[0], a.after_reply_ms[1], a.after_reply_ms[2]);
    }
    // The unknown ones had until the last time message to get a reply.
    say("burst: %zu served, latency_p50_ms=%.3f latency_max_ms=%.3f%s; %zu unknown sent nothing", listed,
        percentile(latencies, 0.5), percentile(latencies, 1.0),
        opt.reply_only ? "" : (" schedule_error_max_ms=" + std::to_string(worst_error)).c_str(), askers.size() - listed);
    // Every failure exits earlier through fail, so reaching here means the burst passed.
    return 0;
}

}  // namespace

// Options are parsed, then the link is opened, then one mode runs. Flooding comes before the
// table, and the single-instrument exchange runs only when neither is asked for.
int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    // A fixed seed repeats the same xids and foreign datagrams from run to run.
    std::mt19937 rng(opt.seeded ? opt.seed : std::random_device{}());
    const Link link = open_link(opt.interface);

    if (opt.flood_seconds > 0) {
        flood(link, opt.flood_seconds, opt.flood_rate, rng);
        return 0;
    }

    if (!opt.table.empty()) return burst(opt, link, rng);

    // Listening for the time messages before asking, so that none is missed.
    const int ntp = opt.reply_only ? -1 : time_socket();
    const std::uint8_t* mac = opt.instrument_mac;
    // Only a note: the request carries the configured hardware address, which may differ from the
    // interface's own.
    if (std::memcmp(mac, link.mac, 6) != 0)
        say("note: %s's own hardware address is %02x:%02x:%02x:%02x:%02x:%02x; the request carries the instrument's",
            opt.interface.c_str(), link.mac[0], link.mac[1], link.mac[2], link.mac[3], link.mac[4], link.mac[5]);
    // Foreign datagrams go out before the request, so the station must get past them to answer.
    send_foreign(link, mac, opt.foreign, rng);

    // The xid comes from rng, so with --seed it is the same each run.
    const std::uint32_t xid = static_cast<std::uint32_t>(rng());
    const Bytes request = bootrequest(mac, xid);
    const auto asked = Clock::now();
    broadcast_frame(link, udp_packet(0, kClientPort, addr("255.255.255.255"), kServerPort, request));
    say("sent BOOTREQUEST xid 0x%08x from 0.0.0.0:%d on %s (%02x:%02x:%02x:%02x:%02x:%02x)", xid, kClientPort,
        opt.interface.c_str(), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);

    // The reply: to port 68, with our xid; anything else on port 68 is not for us.
    Bytes reply;
    std::uint32_t src = 0, dst = 0;
    std::uint16_t sport = 0;
    const auto reply_deadline = asked + std::chrono::milliseconds(static_cast<long>(opt.reply_timeout_s * 1000));
    // Datagrams to port 68 with another xid are skipped. All of them share one deadline, so a
    // steady stream of others cannot extend the wait.
    for (;;) {
        if (!receive_udp(link, kClientPort, reply_deadline, &reply, &src, &sport, &dst))
            fail("no reply within %g s", opt.reply_timeout_s);
        if (reply.size() >= 8 && std::memcmp(&reply[4], &request[4], 4) == 0) break;
    }
    // Measured when the matching reply is taken, before any checks or printing.
    const double latency_ms = ms_since(asked);
    // The time schedule and time_deadline are both counted from this point.
    const auto replied = Clock::now();
    say("reply from %s:%d to %s:%d, %zu bytes, %.3f ms after the request", addr_text(src).c_str(), sport,
        addr_text(dst).c_str(), kClientPort, reply.size(), latency_ms);
    if (opt.reply_only) {
        say("latency_ms=%.3f", latency_ms);
        return 0;
    }
    // The reply must come from port 67 and be broadcast, as the request's broadcast flag asked.
    if (sport != kServerPort || dst != addr("255.255.255.255"))
        fail("the reply should come from port %d to 255.255.255.255", kServerPort);
    check_reply(opt, request, reply);
    const Offer offer = read_options(reply);
    report_offer(opt, offer);
    say("  the reply matches the layout expected from the request");
    say("latency_ms=%.3f", latency_ms);

    // The offer has passed check_offer, so these are the configured instrument address and the
    // fixed mask. With this address in place, time messages to it reach the socket.
    configure_address(opt.interface, offer.yiaddr, offer.mask);
    say("configured %s/%s on %s", addr_text(offer.yiaddr).c_str(), addr_text(offer.mask).c_str(), opt.interface.c_str());

    double after_reply_ms[kTimeMessages], offsets_s[kTimeMessages];
    // One deadline covers all three messages. With 10 s, the wanted 6000 ms of the last message
    // fits.
    const auto time_deadline = replied + std::chrono::milliseconds(static_cast<long>(opt.time_timeout_s * 1000));
    for (int n = 1; n <= kTimeMessages; ++n) {
        pollfd p{ntp, POLLIN, 0};
        // A poll error and a timeout both end the run with the same message.
        if (poll(&p, 1, ms_left(time_deadline)) <= 0) fail("time message %d did not arrive within %g s of the reply", n, opt.time_timeout_s);
        std::uint8_t buf[2048];
        sockaddr_in from{};
        std::uint32_t to = 0;
        const ssize_t got = receive_time_message(ntp, buf, sizeof buf, &from, &to);
        if (got < 0) fail("receiving time message %d: %s", n, std::strerror(errno));
        const double now = wall_now();
        // Taken before checking the message, so the check's own work does not enter the schedule.
        after_reply_ms[n - 1] = ms_since(replied);
        const double carried = check_time_message(Bytes(buf, buf + got), n);
        offsets_s[n - 1] = carried - now;
        if (from.sin_addr.s_addr != opt.station_address) fail("time message %d came from %s", n, addr_text(from.sin_addr.s_addr).c_str());
        if (to != opt.instrument_address) fail("time message %d was sent to %s", n, addr_text(to).c_str());
        // The first gap is measured from the reply, later ones from the previous message. Arrivals
        // at 1000, 3000 and 6000 ms give gaps 1000, 2000 and 3000.
        const double gap = n == 1 ? after_reply_ms[0] : after_reply_ms[n - 1] - after_reply_ms[n - 2];
        say("time %d from %s:%d: %s, offset %+.3f s from this clock, %s %.0f ms", n, addr_text(from.sin_addr.s_addr).c_str(),
            ntohs(from.sin_port), utc_text(carried).c_str(), offsets_s[n - 1], n == 1 ? "after the reply" : "gap", gap);
        // Checked after the line is printed, so a failing message still shows its time and offset.
        if (std::fabs(offsets_s[n - 1]) > 2.0) fail("time message %d is %.3f s off this clock", n, offsets_s[n - 1]);
    }
    say("schedule_ms=%.0f,%.0f,%.0f offsets_s=%.3f,%.3f,%.3f", after_reply_ms[0], after_reply_ms[1], after_reply_ms[2],
        offsets_s[0], offsets_s[1], offsets_s[2]);
    say("done: address, options and three time messages received");
    return 0;
}
