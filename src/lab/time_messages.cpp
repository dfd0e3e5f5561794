// The time messages: a DHCP instrument waited for at its address, then
// each instrument's three messages at their whole seconds, held while the
// station address is away.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lab/server.h"
#include "config_rules.h"

namespace lab {
namespace serving {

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
        note(in, State::kBound);
        return;
    }
    // Whether the table had no entry for the address is seen at the first
    // look, before the first probe: one read for a whole table's ACKs.
    k.waiting = Waiting{probe, now, kNever, false};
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
    int count = 0;
    for (int i = 0; i < table.count; ++i)
        if (kept[i].waiting.probe != net::kInvalidSocket) entries[count++].addr = address_of(table.instruments[i]);
    if (count == 0) return kLongestWaitMs;
    // Once a moment, not at each datagram, and one read of the neighbour
    // table for all: a whole table's burst comes in hundreds of datagrams,
    // and leaves as many instruments waited for.
    if (now - answers_looked_at < kLookForAnswersMs) return answers_looked_at + kLookForAnswersMs - now;
    answers_looked_at = now;
    net::neighbours(station_ifindex, entries, count);
    const net::NeighbourEntry* entry = entries;
    std::int64_t next = kLongestWaitMs;
    for (int i = 0; i < table.count; ++i) {
        Kept& k = kept[i];
        if (k.waiting.probe == net::kInvalidSocket) continue;
        const net::NeighbourEntry& there = *entry++;
        const Instrument& in = table.instruments[i];
        const bool error_came = net::peer_answered(k.waiting.probe);
        if (there.state == net::Neighbour::kUnresolved) k.waiting.fresh = true;
        const bool resolved = there.state == net::Neighbour::kResolved;
        const bool own = resolved && std::memcmp(there.mac, in.mac, sizeof there.mac) == 0;
        // The device answered the system's own ARP request since the ACK.
        const bool confirmed = there.confirmed_ago_ms >= 0 && there.confirmed_ago_ms < now - k.waiting.since;
        if ((own && (k.waiting.fresh || confirmed || error_came)) ||
            (there.state == net::Neighbour::kUnknown && error_came)) {
            note(in, State::kBound);
            event("%s answers at its address after %.1f s: its time messages follow", who(in),
                  static_cast<double>(now - k.waiting.since) / 1000);
        } else if (resolved && !own && (k.waiting.fresh || confirmed)) {
            // Another device holds it: no clock goes there.
            stop_waiting(k);
            k.other_known = true;
            std::memcpy(k.other_mac, there.mac, sizeof there.mac);
            note(in, State::kAddressInUse);
            status_of(in).other_known = true;
            std::memcpy(status_of(in).other_mac, there.mac, sizeof there.mac);
            if (due(in, kTaken, now)) {
                char other[rules::kMacTextSize];
                rules::format_mac(there.mac, other);
                problem(in,
                        "ADDRESS IN USE: %s is given an address another device holds, %s: no time message goes "
                        "there; take that device off the address, or give the instrument another in the table",
                        who(in), other);
            }
            continue;
        } else if (now - k.waiting.since >= kAnswerWithinMs) {
            note(in, State::kBound);
            problem(in, "%s did not answer at its address within %d s: its time messages go all the same", who(in),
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
                problem(in, "time message %d of %d to %s failed with error code : %d", s.pushed, kPushes, who(in),
                        error);
            } else {
                ++s.pushed;
                ++status.instruments[i].time_messages_total;
                status.instruments[i].time_messages = static_cast<std::uint8_t>(s.pushed);
                status.instruments[i].last_second = aim.second;
                event("time message %d of %d sent to %s", s.pushed, kPushes, who(in));
            }
        }
        pending = pending || s.pushed < kPushes;
    }
    const char* refused = nullptr;
    if (const int error = net::precise_waits(pending, &refused); error != 0)
        event("station: Windows keeps this process in power throttling of %s (error %d): time messages may leave "
              "late while the computer saves power",
              refused, error);
    // Woken at the PC's own pace ntp::kAheadUs before the next message's
    // second, then ahead of the load for the moment before it; none owed
    // sooner than the longest wait, woken then to look again. A held
    // message waits for the next look, which the caller's wait keeps.
    const std::int64_t next = next_push_us(now_us, wall_us);
    const bool near = next <= ntp::kAheadUs;
    net::ahead_of_load(near);
    const std::int64_t lead = near || next >= kLongestWaitMs * 1000LL ? ntp::kSpinUs : ntp::kAheadUs;
    return std::max<std::int64_t>(0, (next - lead) / 1000);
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

}  // namespace serving
}  // namespace lab
