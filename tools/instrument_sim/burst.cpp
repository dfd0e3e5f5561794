// Acting as a whole table of instruments at once.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sim.h"

namespace sim {

namespace {

// One of the instruments a burst acts as.
struct Asker {
    Options opt;  // its values, as a single instrument's
    std::string mac_text;
    bool listed = true;
    bool dhcp = false;     // asks with DISCOVER, then REQUEST, for an ACK
    bool offered = false;  // a DHCP one has had its OFFER and sent its REQUEST
    Bytes request;
    Clock::time_point asked, replied;
    double latency_ms = -1;  // from its first request to its reply, or to its ACK
    int times = 0;
    double after_reply_ms[kTimeMessages] = {};
    std::string link;  // where its address goes once it is served
};

std::vector<Asker> read_burst_table(const Options& opt) {
    std::FILE* f = std::fopen(opt.table.c_str(), "r");
    if (f == nullptr) fail("%s: %s", opt.table.c_str(), std::strerror(errno));
    std::vector<Asker> askers;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        char mac[64], address[64], name[64];
        const int fields = std::sscanf(line, "%63s %63s %63s", mac, address, name);
        if (fields <= 0) continue;
        if (fields != 3) fail("%s: a line without MAC, address and name", opt.table.c_str());
        Asker a;
        a.opt = opt;
        parse_mac(mac, a.opt.instrument_mac);
        a.opt.instrument_address = parse_address(address);
        a.opt.instrument_name = name;
        a.mac_text = mac;
        a.dhcp = opt.dhcp_every > 0 && askers.size() % static_cast<std::size_t>(opt.dhcp_every) ==
                                           static_cast<std::size_t>(opt.dhcp_every - 1);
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

// A DHCP asker's reply: the OFFER, taken with a REQUEST at once (false), or
// the ACK to that REQUEST (true). Anything else fails: a client that must
// ask twice was not served.
bool take_dhcp_reply(Asker& a, const Bytes& reply, const Link& link) {
    const Offer o = read_options(reply);
    const int want = a.offered ? kDhcpAck : kDhcpOffer;
    if (o.type != want || o.yiaddr != a.opt.instrument_address)
        fail("%s %s got a DHCP %s of %s, expected the %s of %s", a.opt.instrument_name.c_str(), a.mac_text.c_str(),
             dhcp_type_name(o.type), addr_text(o.yiaddr).c_str(), dhcp_type_name(want),
             addr_text(a.opt.instrument_address).c_str());
    if (a.offered) {
        if (o.host != a.opt.instrument_name || o.mask != addr(kSubnetMask))
            fail("%s's ACK names it \"%s\" with mask %s", a.opt.instrument_name.c_str(), o.host.c_str(),
                 addr_text(o.mask).c_str());
        return true;
    }
    std::uint32_t xid;
    std::memcpy(&xid, &a.request[4], 4);
    a.request = dhcp_message(a.opt.instrument_mac, ntohl(xid), kDhcpRequest, o.yiaddr, o.server_id);
    a.offered = true;
    broadcast_frame(link, udp_packet(0, kClientPort, addr("255.255.255.255"), kServerPort, a.request));
    return false;
}

void write_knob(const std::string& knob, const char* value) {
    std::FILE* f = std::fopen(knob.c_str(), "w");
    if (f == nullptr || std::fputs(value, f) < 0 || std::fclose(f) != 0) fail("%s: %s", knob.c_str(), std::strerror(errno));
}

// A DHCP instrument's time messages wait until it holds its address, as
// the station's neighbour (ARP) table shows it: its own hardware address
// there, where aliases of one interface would all show this interface's.
// So each DHCP asker gets an interface of its own with its table MAC (a
// macvlan over the link), which alone answers ARP for its address; the
// BOOTP ones keep aliases of the link. Acting as many hosts in one network
// namespace, it also lifts that namespace's limit on ICMP errors (their
// port unreachables), which real instruments each have for themselves.
// The links' names replace the aliases' in `askers`.
void own_links(const Options& opt, std::vector<Asker>& askers) {
    write_knob("/proc/sys/net/ipv4/icmp_ratemask", "0\n");
    write_knob("/proc/sys/net/ipv4/conf/all/arp_ignore", "1\n");  // only the interface that holds the address answers,
    write_knob("/proc/sys/net/ipv4/conf/all/arp_announce", "2\n");  // and none asks in another's name
    write_knob("/proc/sys/net/ipv4/conf/all/rp_filter", "0\n");   // many interfaces hold the one subnet
    write_knob("/proc/sys/net/ipv4/conf/default/rp_filter", "0\n");
    std::FILE* ip = popen("ip -force -batch - >/dev/null 2>&1", "w");
    if (ip == nullptr) fail("ip: %s", std::strerror(errno));
    std::size_t made = 0;
    for (std::size_t i = 0; i < askers.size(); ++i) {
        Asker& a = askers[i];
        if (!a.listed || !a.dhcp) continue;
        a.link = "simdhcp" + std::to_string(i);
        std::fprintf(ip, "link del %s\nlink add link %s name %s address %s type macvlan mode bridge\nlink set %s up\n",
                     a.link.c_str(), opt.interface.c_str(), a.link.c_str(), a.mac_text.c_str(), a.link.c_str());
        ++made;
    }
    pclose(ip);  // a stale link of an earlier run may be gone already: its error is no failure
    for (const Asker& a : askers)
        if (a.dhcp && a.listed && if_nametoindex(a.link.c_str()) == 0) fail("no interface %s for %s", a.link.c_str(), a.mac_text.c_str());
    say("gave the %zu DHCP instruments a link each", made);
}

// How far time messages that came these times after their reply are off
// their schedule: the first within the second from 1 s on (it goes as a
// whole second begins), the others 2 s and 3 s after the one before.
double schedule_error_ms(const double after_reply_ms[kTimeMessages]) {
    const double first = after_reply_ms[0];
    const double outside = first < 1000 ? 1000 - first : first > 2000 ? first - 2000 : 0;
    return std::max({outside, std::fabs(after_reply_ms[1] - first - 2000),
                     std::fabs(after_reply_ms[2] - after_reply_ms[1] - 3000)});
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1];
}

}  // namespace

// Acts as every instrument of the table at once, and as the unknown ones:
// each asks within milliseconds of the others; each listed one must get its
// own reply and its three time messages on its own schedule, each unknown
// one nothing.
int burst(const Options& opt, const Link& link, std::mt19937& rng) {
    std::vector<Asker> askers = read_burst_table(opt);
    const int ntp = opt.reply_only ? -1 : time_socket();
    for (std::size_t i = 0; i < askers.size(); ++i) askers[i].link = opt.interface + ":" + std::to_string(i);
    if (opt.dhcp_every > 0 && !opt.reply_only) own_links(opt, askers);
    for (Asker& a : askers) {
        const auto xid = static_cast<std::uint32_t>(rng());
        a.request = a.dhcp ? dhcp_message(a.opt.instrument_mac, xid, kDhcpDiscover, 0, 0)
                           : bootrequest(a.opt.instrument_mac, xid);
        a.asked = Clock::now();
        broadcast_frame(link, udp_packet(0, kClientPort, addr("255.255.255.255"), kServerPort, a.request));
    }
    const double spread_ms = std::chrono::duration<double, std::milli>(askers.back().asked - askers.front().asked).count();
    say("asked as %zu instruments within %.3f ms", askers.size(), spread_ms);

    // Every reply, and every time message, until all have come or the time
    // is up; a reply to an unknown instrument fails at once.
    const auto last_ask = askers.back().asked;
    const auto reply_deadline = last_ask + std::chrono::milliseconds(static_cast<long>(opt.reply_timeout_s * 1000));
    const auto end = reply_deadline + std::chrono::milliseconds(static_cast<long>(opt.time_timeout_s * 1000));
    std::size_t listed = 0, replied = 0, timed = 0;
    std::vector<double> stamp_late_ms;
    for (const Asker& a : askers) listed += a.listed;
    const std::size_t want_times = opt.reply_only ? 0 : listed * kTimeMessages;
    while ((replied < listed || timed < want_times) && Clock::now() < (replied < listed ? reply_deadline : end)) {
        pollfd p[2] = {{link.fd, POLLIN, 0}, {ntp, POLLIN, 0}};
        if (poll(p, ntp == -1 ? 1 : 2, 10) < 0 && errno != EINTR) fail("poll: %s", std::strerror(errno));
        Bytes reply;
        std::uint32_t src = 0, dst = 0;
        std::uint16_t sport = 0;
        while (receive_udp(link, kClientPort, Clock::now(), &reply, &src, &sport, &dst)) {
            for (Asker& a : askers) {
                if (reply.size() < 8 || std::memcmp(&reply[4], &a.request[4], 4) != 0) continue;
                if (!a.listed) fail("the unknown instrument %s got a reply", a.mac_text.c_str());
                if (a.latency_ms >= 0) fail("%s got a second reply", a.opt.instrument_name.c_str());
                if (a.dhcp && !take_dhcp_reply(a, reply, link)) break;
                a.replied = Clock::now();
                a.latency_ms = std::chrono::duration<double, std::milli>(a.replied - a.asked).count();
                ++replied;
                if (opt.reply_only) break;
                if (sport != kServerPort || dst != addr("255.255.255.255"))
                    fail("the reply to %s should come from port %d to 255.255.255.255", a.opt.instrument_name.c_str(), kServerPort);
                if (!a.dhcp) {
                    check_reply(a.opt, a.request, reply);
                    check_offer(a.opt, read_options(reply));
                }
                configure_address(a.link, a.opt.instrument_address, addr(kSubnetMask));
            }
        }
        if (ntp == -1 || (p[1].revents & POLLIN) == 0) continue;
        std::uint8_t buf[2048];
        sockaddr_in from{};
        std::uint32_t to = 0;
        double arrived = 0;
        const ssize_t got = receive_time_message(ntp, buf, sizeof buf, &from, &to, &arrived);
        if (got < 0) fail("receiving a time message: %s", std::strerror(errno));
        const double now = wall_now();
        Asker* a = nullptr;
        for (Asker& each : askers)
            if (each.listed && each.opt.instrument_address == to) a = &each;
        if (a == nullptr) fail("a time message to %s, which no instrument asked for", addr_text(to).c_str());
        if (a->latency_ms < 0 || a->times == kTimeMessages) fail("a time message to %s before its reply or past its third", addr_text(to).c_str());
        const double carried = check_time_message(Bytes(buf, buf + got), a->times + 1);
        const double offset = carried - now;
        stamp_late_ms.push_back((arrived - carried) * 1000);
        if (std::fabs(offset) > 2.0) fail("a time message to %s is %.3f s off this clock", addr_text(to).c_str(), offset);
        if (from.sin_addr.s_addr != opt.station_address) fail("a time message came from %s", addr_text(from.sin_addr.s_addr).c_str());
        a->after_reply_ms[a->times++] = ms_since(a->replied);
        ++timed;
    }

    // Those that got no reply first: a missing reply hides behind every
    // later count.
    std::string unanswered;
    std::size_t missing = 0;
    for (const Asker& a : askers) {
        if (!a.listed || a.latency_ms >= 0) continue;
        if (++missing <= 16) unanswered += (missing == 1 ? "" : ", ") + a.opt.instrument_name + " " + a.mac_text;
    }
    if (missing > 0)
        fail("%zu of %zu instruments got no reply within %g s: %s%s", missing, listed, opt.reply_timeout_s,
             unanswered.c_str(), missing > 16 ? ", ..." : "");

    std::vector<double> latencies;
    double worst_error = 0, finished_ms = 0;
    std::size_t by_dhcp = 0;
    for (const Asker& a : askers) {
        if (!a.listed) continue;
        if (a.latency_ms < 0) fail("%s %s got no reply within %g s", a.opt.instrument_name.c_str(), a.mac_text.c_str(), opt.reply_timeout_s);
        latencies.push_back(a.latency_ms);
        by_dhcp += a.dhcp;
        finished_ms = std::max(finished_ms, std::chrono::duration<double, std::milli>(a.replied - askers.front().asked).count());
        if (opt.reply_only) {
            say("%s %s: %s latency_ms=%.3f", a.opt.instrument_name.c_str(), a.mac_text.c_str(), a.dhcp ? "dhcp" : "bootp",
                a.latency_ms);
            continue;
        }
        if (a.times < kTimeMessages) fail("%s got %d time messages of 3", a.opt.instrument_name.c_str(), a.times);
        worst_error = std::max(worst_error, schedule_error_ms(a.after_reply_ms));
        say("%s %s: %s latency_ms=%.3f schedule_ms=%.1f,%.1f,%.1f", a.opt.instrument_name.c_str(), a.mac_text.c_str(),
            a.dhcp ? "dhcp" : "bootp", a.latency_ms, a.after_reply_ms[0], a.after_reply_ms[1], a.after_reply_ms[2]);
    }
    // The unknown ones had until the last time message to get a reply.
    char stamps[128] = "";
    if (!stamp_late_ms.empty()) {
        const auto [least, most] = std::minmax_element(stamp_late_ms.begin(), stamp_late_ms.end());
        std::snprintf(stamps, sizeof stamps, " stamp_late_min_ms=%.3f stamp_late_p50_ms=%.3f stamp_late_max_ms=%.3f",
                      *least, percentile(stamp_late_ms, 0.5), *most);
    }
    say("burst: %zu served (%zu by DHCP), latency_p50_ms=%.3f latency_p99_ms=%.3f latency_max_ms=%.3f "
        "finished_ms=%.3f%s%s; %zu unknown sent nothing",
        listed, by_dhcp, percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), finished_ms,
        opt.reply_only ? "" : (" schedule_error_max_ms=" + std::to_string(worst_error)).c_str(), stamps,
        askers.size() - listed);
    return 0;
}

}  // namespace sim
