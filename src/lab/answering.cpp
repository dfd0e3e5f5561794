// Answering requests: a listed instrument's BOOTP request or DHCP message,
// each as its state calls for, paced; a stranger named with a line for the
// table; what was passed over, counted and told.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lab/server.h"
#include "config_rules.h"

namespace lab {
namespace serving {

namespace {

// A line offered to an unknown instrument is kept for it this long; a
// reload forgets every offer.
constexpr std::int64_t kOfferKeptMs = 10 * 60000;
// The kinds of request paced each on its own: BOOTP, each DHCP message
// type (1 to 8), and any other type.
int request_kind(const bootp::Asking& asking) {
    if (!asking.dhcp) return 0;
    return asking.dhcp_type >= 1 && asking.dhcp_type < Pace::kKinds - 1 ? asking.dhcp_type : Pace::kKinds - 1;
}

}  // namespace

// The same request is answered once a second, a new exchange at once; a
// flood's others are counted.
void Server::answer(const Instrument& in, const bootp::Asking& asking, int len, std::int64_t now) {
    InstrumentStatus& is = status_of(in);
    is.last_asked_us = net::wall_clock_us();
    is.asked_how = asking.dhcp ? static_cast<std::uint8_t>(asking.dhcp_type) : kAskedBootp;
    if (is.asked_how < sizeof is.requests / sizeof is.requests[0]) ++is.requests[is.asked_how];
    status_file.changed();
    std::uint32_t xid;
    std::memcpy(&xid, request + bootp::kXid, sizeof xid);
    if (!kept_of(in).pace.take(request_kind(asking), xid, now)) {
        passed.repeat();
        status.passed.add(now);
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
        problem(in, "reply to %s failed with error code : %d", who(in), net::last_error());
        return;
    }
    Kept& k = kept_of(in);
    stop_waiting(k);
    k.schedule = Schedule{now, 0};  // a repeated request starts the schedule over
    note(in, State::kServedBootp);
    status_of(in).time_messages = 0;
    ++status_of(in).answers;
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
        if (due(in, kHeld, now)) {
            problem(in,
                    "%s asks again for %s, which it declined %lld s ago: offered nothing for a minute after a "
                    "DECLINE, or until the table is reloaded",
                    who(in), in.address_text, static_cast<long long>((now - k.declined_at) / 1000));
        }
        return;
    }
    switch (verdict) {
        case dhcp::Verdict::kSendOffer:
            if (send_dhcp(in, r, {dhcp::kOffer, station_addr, addr, true, in.name})) {
                note(in, State::kOffered);
                event("OFFER sent to %s", who(in));
            }
            return;
        case dhcp::Verdict::kSendAck:
            if (send_dhcp(in, r, {dhcp::kAck, station_addr, addr, true, in.name})) {
                note(in, State::kWaitedFor);
                status_of(in).time_messages = 0;
                event("ACK sent to %s", who(in));
                wait_for_address(in, now);
            }
            return;
        case dhcp::Verdict::kSendNak: {
            if (!send_dhcp(in, r, {dhcp::kNak, station_addr, 0, false, in.name})) return;
            const std::uint32_t asked = r.requested != 0 ? r.requested : r.ciaddr;
            problem(in, "NAK sent to %s: it asked for %s", who(in),
                    asked != 0 ? net::inet_ntoa(asked) : "no address");
            return;
        }
        case dhcp::Verdict::kSendInformAck:
            if (send_dhcp(in, r, {dhcp::kAck, station_addr, 0, false, in.name}))
                event("ACK sent to %s for its INFORM", who(in));
            return;
        case dhcp::Verdict::kOtherServer:
            note(in, State::kOtherServer);
            if (due(in, kOtherServer, now)) {
                problem(in,
                        "%s took the offer of another DHCP server, %s: sent nothing; that server gives it its address",
                        who(in), net::inet_ntoa(r.server_id));
            }
            return;
        case dhcp::Verdict::kDeclined:
            // No time message goes to whatever holds the address.
            stop_waiting(k);
            k.schedule.pushed = kPushes;
            k.declined_at = now;
            note_other_device(in, k);
            note(in, State::kAddressInUse);
            status_of(in).other_known = k.other_known;
            std::memcpy(status_of(in).other_mac, k.other_mac, sizeof k.other_mac);
            if (due(in, kDeclined, now)) {
                char other[rules::kMacTextSize + 4] = "";
                if (k.other_known) {
                    std::strcpy(other, " (");
                    rules::format_mac(k.other_mac, other + 2);
                    std::strcat(other, ")");
                }
                problem(in,
                        "ADDRESS IN USE: %s declined %s, which another device on the network holds%s: take that "
                        "device off the address, or give the instrument another in the table; it is offered nothing "
                        "for a minute",
                        who(in), in.address_text, other);
            }
            return;
        case dhcp::Verdict::kReleased: {
            // Its time messages have no address to go to now.
            stop_waiting(k);
            k.schedule.pushed = kPushes;
            note(in, State::kReleased);
            event("RELEASE from %s: it gives its address back", who(in));
            return;
        }
        case dhcp::Verdict::kRelayed:
            if (due(in, kRelayed, now)) {
                problem(in, "%s asked through a relay agent at %s: sent nothing; the lab serves its own network only",
                        who(in), net::inet_ntoa(r.giaddr));
            }
            return;
        case dhcp::Verdict::kIgnored:
            passed.other();
            status.passed.add(now);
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
        problem(in, "%s to %s failed with error code : %d", dhcp::type_name(a.type), who(in), net::last_error());
        return false;
    }
    ++status_of(in).answers;
    return true;
}

// A line that would serve `mac`, as discovery offers it too.
const char* Server::suggest(const std::uint8_t* mac, std::int64_t now) {
    char shown[rules::kMacTextSize];
    rules::format_mac(mac, shown);
    std::uint8_t station[4];
    std::memcpy(station, &station_addr, sizeof station);
    forget_offers(&offers, now - kOfferKeptMs);
    static char suggestion[kSuggestionSize];
    if (!suggest_line(station, table, &offers, mac, now, suggestion)) {
        event("unknown instrument %s asked for an address; the /24 has no address left for it: take one from the "
              "table first",
              shown);
        return "";
    }
    event("unknown instrument %s asked for an address; to serve it, add a line such as: %s", shown, suggestion);
    return suggestion;
}

// An instrument of the table that asked on another interface than the
// station's: sent nothing, and named once a minute, so that a wrong cable
// shows.
void Server::name_elsewhere(const Instrument& in, int ifindex, std::int64_t now) {
    if (!due(in, kElsewhere, now)) return;
    char ifname[64];
    net::interface_name(ifindex, ifname, sizeof ifname);
    if (station_ifindex == 0)
        problem(in, "%s asked on %s while %s is on no interface: sent nothing", who(in), ifname, station_text);
    else
        problem(in, "%s asked on %s, not on the instruments' network (%s): sent nothing", who(in), ifname,
                station_ifname);
}

// What was passed over, once a minute at most; at a stop, whatever is left.
void Server::tell_passed(std::int64_t now, bool stopping) {
    if (!(stopping ? passed.any() : passed.due(now))) return;
    char text[Passed::kLineSize];
    passed.tell(now, net::interface_name, text);
    event("%s", text);
}

}  // namespace serving
}  // namespace lab
