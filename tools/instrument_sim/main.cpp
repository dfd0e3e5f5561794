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
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "sim.h"

namespace sim {

[[noreturn]] void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("instrument: FAILED: ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputs("\n", stdout);
    va_end(args);
    std::exit(1);
}

void say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("instrument: ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    va_end(args);
}

namespace {

// Time message `n` to the instrument's address from the station, before
// `deadline` (`within` says whose), checked: what it carries, when it came
// on this clock, and when by the kernel's stamp.
struct TimeMessage {
    double carried, came, arrived;
    int from_port;
};
TimeMessage take_time_message(const Options& opt, int ntp, Clock::time_point deadline, int n, const char* within) {
    pollfd p{ntp, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0)
        fail("time message %d did not arrive within %g s%s", n, opt.time_timeout_s, within);
    std::uint8_t buf[2048];
    sockaddr_in from{};
    std::uint32_t to = 0;
    double arrived = 0;
    const ssize_t got = receive_time_message(ntp, buf, sizeof buf, &from, &to, &arrived);
    if (got < 0) fail("receiving time message %d: %s", n, std::strerror(errno));
    const double came = wall_now();
    const double carried = check_time_message(Bytes(buf, buf + got), n);
    if (from.sin_addr.s_addr != opt.station_address) fail("time message %d came from %s", n, addr_text(from.sin_addr.s_addr).c_str());
    if (to != opt.instrument_address) fail("time message %d was sent to %s", n, addr_text(to).c_str());
    if (std::fabs(carried - came) > 2.0) fail("time message %d is %.3f s off this clock", n, carried - came);
    return TimeMessage{carried, came, arrived, ntohs(from.sin_port)};
}

}  // namespace

// --time-only: the three time messages to the instrument's address, each
// told with the moment it came on this clock, as a real DHCP client beside
// the simulator asks for its address itself.
int take_time_messages(const Options& opt) {
    const int ntp = time_socket();
    say("waiting up to %g s for three time messages to %s", opt.time_timeout_s, addr_text(opt.instrument_address).c_str());
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(opt.time_timeout_s * 1000));
    double came[kTimeMessages], late_ms[kTimeMessages];
    for (int n = 1; n <= kTimeMessages; ++n) {
        const TimeMessage m = take_time_message(opt, ntp, deadline, n, "");
        came[n - 1] = m.came;
        late_ms[n - 1] = (m.arrived - m.carried) * 1000;
        say("time %d from %s:%d: %s, offset %+.3f s from this clock", n, addr_text(opt.station_address).c_str(),
            m.from_port, utc_text(m.carried).c_str(), m.carried - m.came);
    }
    say("stamp_late_ms=%.3f,%.3f,%.3f arrived_s=%.3f,%.3f,%.3f gaps_ms=%.0f,%.0f", late_ms[0], late_ms[1], late_ms[2],
        came[0], came[1], came[2], (came[1] - came[0]) * 1000, (came[2] - came[1]) * 1000);
    return 0;
}

}  // namespace sim

using namespace sim;

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::mt19937 rng(opt.seeded ? opt.seed : std::random_device{}());
    const Link link = open_link(opt.interface);

    if (opt.flood_seconds > 0) {
        flood(link, opt.flood_seconds, opt.flood_rate, rng);
        return 0;
    }

    if (!opt.table.empty()) return burst(opt, link, rng);
    if (opt.time_only) return take_time_messages(opt);
    if (!opt.dhcp.empty()) return dhcp_exchange(opt, link, rng);

    // Listening for the time messages before asking, so that none is missed.
    const int ntp = opt.reply_only ? -1 : time_socket();
    const std::uint8_t* mac = opt.instrument_mac;
    if (std::memcmp(mac, link.mac, 6) != 0)
        say("note: %s's own hardware address is %02x:%02x:%02x:%02x:%02x:%02x; the request carries the instrument's",
            opt.interface.c_str(), link.mac[0], link.mac[1], link.mac[2], link.mac[3], link.mac[4], link.mac[5]);
    send_foreign(link, mac, opt.foreign, rng);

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
    for (;;) {
        if (!receive_udp(link, kClientPort, reply_deadline, &reply, &src, &sport, &dst))
            fail("no reply within %g s", opt.reply_timeout_s);
        if (reply.size() >= 8 && std::memcmp(&reply[4], &request[4], 4) == 0) break;
    }
    const double latency_ms = ms_since(asked);
    const auto replied = Clock::now();
    say("reply from %s:%d to %s:%d, %zu bytes, %.3f ms after the request", addr_text(src).c_str(), sport,
        addr_text(dst).c_str(), kClientPort, reply.size(), latency_ms);
    if (opt.reply_only) {
        say("latency_ms=%.3f", latency_ms);
        return 0;
    }
    if (sport != kServerPort || dst != addr("255.255.255.255"))
        fail("the reply should come from port %d to 255.255.255.255", kServerPort);
    check_reply(opt, request, reply);
    const Offer offer = read_options(reply);
    report_offer(opt, offer);
    say("  the reply matches the layout expected from the request");
    say("latency_ms=%.3f", latency_ms);

    configure_address(opt.interface, offer.yiaddr, offer.mask);
    say("configured %s/%s on %s", addr_text(offer.yiaddr).c_str(), addr_text(offer.mask).c_str(), opt.interface.c_str());

    double after_reply_ms[kTimeMessages], offsets_s[kTimeMessages], late_ms[kTimeMessages];
    const auto time_deadline = replied + std::chrono::milliseconds(static_cast<long>(opt.time_timeout_s * 1000));
    for (int n = 1; n <= kTimeMessages; ++n) {
        const TimeMessage m = take_time_message(opt, ntp, time_deadline, n, " of the reply");
        after_reply_ms[n - 1] = ms_since(replied);
        late_ms[n - 1] = (m.arrived - m.carried) * 1000;
        offsets_s[n - 1] = m.carried - m.came;
        const double gap = n == 1 ? after_reply_ms[0] : after_reply_ms[n - 1] - after_reply_ms[n - 2];
        say("time %d from %s:%d: %s, offset %+.3f s from this clock, %s %.0f ms", n, addr_text(opt.station_address).c_str(),
            m.from_port, utc_text(m.carried).c_str(), offsets_s[n - 1], n == 1 ? "after the reply" : "gap", gap);
    }
    // How long after the second it carries each came: how far behind it
    // set the instrument's clock.
    say("schedule_ms=%.0f,%.0f,%.0f stamp_late_ms=%.3f,%.3f,%.3f offsets_s=%.3f,%.3f,%.3f", after_reply_ms[0],
        after_reply_ms[1], after_reply_ms[2], late_ms[0], late_ms[1], late_ms[2], offsets_s[0], offsets_s[1],
        offsets_s[2]);
    say("done: address, options and three time messages received");
    return 0;
}
