// --dhcp TYPE: one DHCP message of the simulator's making, as a client in a
// given state sends it, and what came back: for the answers and the
// silences that real clients do not show on demand.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "sim.h"

namespace sim {

namespace {

const char* const kTypes[] = {"", "discover", "offer", "request", "decline", "ack", "nak", "release", "inform"};

void option(Bytes& vend, std::uint8_t code, std::uint32_t address) {
    if (address == 0) return;
    vend.insert(vend.end(), {code, 4});
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
    vend.insert(vend.end(), b, b + 4);
}

// Sends the message `opt.repeat` times, each with an xid of its own, then
// counts the replies to any of them within the reply timeout.
template <typename Send>
int dhcp_flood(const Options& opt, const Link& link, std::mt19937& rng, Send send) {
    const std::uint32_t first = static_cast<std::uint32_t>(rng());
    for (int i = 0; i < opt.repeat; ++i) send(first + static_cast<std::uint32_t>(i));
    say("sent DHCP %s %d times, xids 0x%08x on", opt.dhcp.c_str(), opt.repeat, first);
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(opt.reply_timeout_s * 1000));
    int replies = 0;
    Bytes reply;
    std::uint32_t src = 0, dst = 0;
    std::uint16_t sport = 0;
    while (receive_udp(link, kClientPort, deadline, &reply, &src, &sport, &dst)) {
        if (reply.size() < 244) continue;
        std::uint32_t xid;
        std::memcpy(&xid, &reply[4], 4);
        replies += ntohl(xid) - first < static_cast<std::uint32_t>(opt.repeat);
    }
    say("replies: %d", replies);
    return 0;
}

}  // namespace

const char* dhcp_type_name(int type) { return type > 0 && type < 9 ? kTypes[type] : "?"; }

// A DHCP message of TYPE, as the BOOTP request with option 53 and, when set,
// 50 (the address asked for) and 54 (the server chosen) in its options.
Bytes dhcp_message(const std::uint8_t mac[6], std::uint32_t xid, int type, std::uint32_t requested,
                   std::uint32_t server_id) {
    Bytes request = bootrequest(mac, xid);
    Bytes vend = {99, 130, 83, 99, 53, 1, static_cast<std::uint8_t>(type)};
    option(vend, 50, requested);
    option(vend, 54, server_id);
    vend.push_back(255);
    std::fill(request.begin() + 236, request.end(), 0);
    std::copy(vend.begin(), vend.end(), request.begin() + 236);
    return request;
}

int dhcp_exchange(const Options& opt, const Link& link, std::mt19937& rng) {
    std::uint8_t type = 0;
    for (std::uint8_t t = 1; t < sizeof kTypes / sizeof kTypes[0]; ++t)
        if (opt.dhcp == kTypes[t]) type = t;
    if (type == 0) fail("--dhcp %s: expected discover, request, decline, release or inform", opt.dhcp.c_str());
    // A client that holds an address has it on its card, and answers there.
    if (opt.ciaddr != 0) configure_address(opt.interface, opt.ciaddr, addr(kSubnetMask));

    // From its address when it has one; a relay agent sends from its own.
    const std::uint32_t from = opt.giaddr != 0 ? opt.giaddr : opt.ciaddr;
    const auto send = [&](std::uint32_t xid) {
        Bytes request = dhcp_message(opt.instrument_mac, xid, type, opt.requested, opt.server_id);
        std::memcpy(&request[12], &opt.ciaddr, 4);
        std::memcpy(&request[24], &opt.giaddr, 4);
        broadcast_frame(link, udp_packet(from, opt.giaddr != 0 ? kServerPort : kClientPort,
                                         addr("255.255.255.255"), kServerPort, request));
        return request;
    };
    if (opt.repeat > 1) return dhcp_flood(opt, link, rng, send);

    const std::uint32_t xid = static_cast<std::uint32_t>(rng());
    const Bytes request = send(xid);
    say("sent DHCP %s xid 0x%08x from %s", kTypes[type], xid, addr_text(from).c_str());

    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(opt.reply_timeout_s * 1000));
    for (;;) {
        Bytes reply;
        std::uint32_t src = 0, dst = 0;
        std::uint16_t sport = 0;
        if (!receive_udp(link, kClientPort, deadline, &reply, &src, &sport, &dst))
            fail("no reply within %g s", opt.reply_timeout_s);
        if (reply.size() < 244 || std::memcmp(&reply[4], &request[4], 4) != 0) continue;
        const Offer o = read_options(reply);
        say("reply: %s to %s:%d, %zu bytes, yiaddr %s", dhcp_type_name(o.type), addr_text(dst).c_str(), kClientPort,
            reply.size(), addr_text(o.yiaddr).c_str());
        return 0;
    }
}

}  // namespace sim
