// The packets it sends, and the checks of the packets it receives.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "sim.h"

namespace sim {

namespace {

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void put_addr(Bytes& b, std::size_t at, std::uint32_t network_order) { std::memcpy(&b[at], &network_order, 4); }

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
    return sum;
}

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The reply a station must give to `request`, worked out from the request and
// the station configuration alone.
Bytes expected_reply(const Options& opt, const Bytes& request) {
    Bytes e(300, 0);
    e[0] = static_cast<std::uint8_t>(request[0] + 1);
    std::copy(request.begin() + 1, request.begin() + 16, e.begin() + 1);
    put_addr(e, 16, opt.instrument_address);
    put_addr(e, 20, opt.station_address);
    put_addr(e, 24, opt.station_address);
    std::copy(request.begin() + 28, request.begin() + 240, e.begin() + 28);
    return e;  // options are checked one by one
}

}  // namespace

std::uint32_t addr(const char* text) { return inet_addr(text); }

std::string addr_text(std::uint32_t a) {
    in_addr in{};
    in.s_addr = a;
    return inet_ntoa(in);
}

// An IPv4 packet carrying one UDP datagram, checksums included.
Bytes udp_packet(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, const Bytes& payload) {
    const std::size_t udp_len = 8 + payload.size();
    Bytes p(20 + udp_len, 0);
    p[0] = 0x45;  // IPv4, 20-byte header
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;  // TTL
    p[9] = IPPROTO_UDP;
    put_addr(p, 12, src);
    put_addr(p, 16, dst);
    put16(p, 10, fold(sum16(p.data(), 20)));

    put16(p, 20, sport);
    put16(p, 22, dport);
    put16(p, 24, static_cast<std::uint16_t>(udp_len));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    std::uint32_t pseudo = sum16(&p[12], 8);  // source and destination
    pseudo += IPPROTO_UDP + static_cast<std::uint32_t>(udp_len);
    std::uint16_t check = fold(sum16(&p[20], udp_len, pseudo));
    put16(p, 26, check == 0 ? 0xFFFF : check);
    return p;
}

Bytes bootrequest(const std::uint8_t mac[6], std::uint32_t xid) {
    Bytes r(300, 0);
    r[0] = 1;  // BOOTREQUEST
    r[1] = 1;  // Ethernet
    r[2] = 6;
    put16(r, 4, static_cast<std::uint16_t>(xid >> 16));
    put16(r, 6, static_cast<std::uint16_t>(xid));
    put16(r, 8, 4);       // secs
    put16(r, 10, 0x8000);  // broadcast flag
    std::memcpy(&r[28], mac, 6);
    const std::uint8_t vend[] = {99, 130, 83, 99,        // magic cookie
                                 55, 4, 1, 3, 12, 42,    // parameters it would like
                                 60, 4, 'l', 'a', 'b', '1',  // a class identifier of its own
                                 255};
    std::memcpy(&r[236], vend, sizeof vend);
    return r;
}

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
        if (i + 1 >= reply.size() || i + 2 + reply[i + 1] > reply.size()) fail("option %d runs past the reply", reply[i]);
        const std::uint8_t code = reply[i], len = reply[i + 1];
        const std::uint8_t* v = &reply[i + 2];
        if (code == 1 && len == 4) std::memcpy(&o.mask, v, 4);
        if (code == 13 && len == 2) o.boot_size = v[0] << 8 | v[1];
        if (code == 12) o.host.assign(reinterpret_cast<const char*>(v), len);
        if (code >= 145 && code <= 147 && len == 1) o.site[code - 145] = v[0];
        if (code == 53 && len == 1) o.type = v[0];
        if (code == 54 && len == 4) std::memcpy(&o.server_id, v, 4);
        i += 2u + len;
    }
    if (i >= reply.size()) fail("the reply's options have no end option");
    for (std::size_t j = i + 1; j < reply.size(); ++j)
        if (reply[j] != 0) fail("reply byte %zu, after the end option, is %d, not zero", j, reply[j]);
    return o;
}

void check_reply(const Options& opt, const Bytes& request, const Bytes& reply) {
    if (reply.size() != 300) fail("the reply is %zu bytes, not 300", reply.size());
    const Bytes expected = expected_reply(opt, request);
    for (std::size_t i = 0; i < 240; ++i)
        if (reply[i] != expected[i]) fail("reply byte %zu is %d, expected %d", i, reply[i], expected[i]);
}

void report_offer(const Options& opt, const Offer& o) {
    say("  address %s, server %s, gateway %s", addr_text(o.yiaddr).c_str(), addr_text(o.siaddr).c_str(),
        addr_text(o.giaddr).c_str());
    say("  subnet mask %s, boot file size %d, host name \"%s\"", addr_text(o.mask).c_str(), o.boot_size, o.host.c_str());
    say("  option 145 = %d, option 146 = %d, option 147 = %d", o.site[0], o.site[1], o.site[2]);
    check_offer(opt, o);
}

void check_offer(const Options& opt, const Offer& o) {
    if (o.yiaddr != opt.instrument_address || o.siaddr != opt.station_address || o.giaddr != opt.station_address)
        fail("the offer to %s is %s from %s, expected %s from %s", opt.instrument_name.c_str(), addr_text(o.yiaddr).c_str(),
             addr_text(o.siaddr).c_str(), addr_text(opt.instrument_address).c_str(), addr_text(opt.station_address).c_str());
    if (o.mask != addr(kSubnetMask)) fail("subnet mask %s, expected %s", addr_text(o.mask).c_str(), kSubnetMask);
    if (o.boot_size != 1) fail("boot file size %d, expected 1", o.boot_size);
    if (o.host != opt.instrument_name) fail("host name \"%s\", expected \"%s\"", o.host.c_str(), opt.instrument_name.c_str());
    if (o.site[0] != 100 || o.site[1] != 1 || o.site[2] != 1) fail("site options %d %d %d, expected 100 1 1", o.site[0], o.site[1], o.site[2]);
}

// Checks one time message and returns its seconds as system-clock seconds.
double check_time_message(const Bytes& m, int n) {
    if (m.size() != 48) fail("time message %d is %zu bytes, not 48", n, m.size());
    const std::uint8_t head[] = {0xDC, 0, 10, 0xFA, 0, 0, 0, 0, 0, 1, 4, 0};
    if (std::memcmp(m.data(), head, sizeof head) != 0) fail("time message %d has an unexpected header", n);
    for (std::size_t i = 12; i < 32; ++i)
        if (m[i] != 0) fail("time message %d: byte %zu is not zero", n, i);
    if (std::memcmp(&m[32], &m[40], 8) != 0) fail("time message %d: receive and transmit times differ", n);
    if (get32(&m[36]) != 0) fail("time message %d: the fraction is not zero", n);
    return static_cast<double>(get32(&m[40]) - kNtpEraOffset);  // this era: 1970 to 2036
}

}  // namespace sim
