#include "fake_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fake {

Net* g_net = nullptr;

void add_datagram(Net* n, const std::uint8_t* bytes, int len, const char* from_addr, std::uint16_t from_port) {
    if (n->incoming_count == kMaxIncoming || len > kMaxDatagram) std::abort();
    Incoming& in = n->incoming[n->incoming_count++];
    in.len = len;
    in.from_addr = ::inet_addr(from_addr);
    in.from_port = from_port;
    if (len > 0) std::memcpy(in.bytes, bytes, static_cast<size_t>(len));
}

void add_arrival(Net* n, const std::uint8_t* bytes, int len, const char* from_addr, std::uint16_t from_port,
                 std::int64_t at_ms, int ifindex) {
    add_datagram(n, bytes, len, from_addr, from_port);
    n->incoming[n->incoming_count - 1].at_ms = at_ms;
    n->incoming[n->incoming_count - 1].ifindex = ifindex;
}

void add_time_request(Net* n, const std::uint8_t* bytes, int len, const char* from_addr, std::int64_t at_ms,
                      int ifindex) {
    add_arrival(n, bytes, len, from_addr, 50123, at_ms, ifindex);
    n->incoming[n->incoming_count - 1].to_port = 123;
}

void move_address(Net* n, std::int64_t at_ms, int ifindex) {
    if (n->address_move_count == kMaxAddressMoves) std::abort();
    n->address_moves[n->address_move_count++] = AddressMove{at_ms, ifindex, 0};
}

void duplicate_address(Net* n, std::int64_t at_ms, int ifindex) {
    if (n->address_move_count == kMaxAddressMoves) std::abort();
    n->address_moves[n->address_move_count++] = AddressMove{at_ms, 0, ifindex};
}

void address_without_link(Net* n, std::int64_t at_ms, int ifindex) {
    if (n->address_move_count == kMaxAddressMoves) std::abort();
    n->address_moves[n->address_move_count++] = AddressMove{at_ms, 0, 0, ifindex};
}

void answers_from(Net* n, const char* addr, std::int64_t at_ms, const std::uint8_t* mac, bool errors) {
    if (n->answering_count == kMaxAnswering) std::abort();
    Answering a{net::inet_addr(addr), at_ms, {}, errors, -1, -1, INT64_MAX};
    std::memcpy(a.mac, mac, sizeof a.mac);
    n->answering[n->answering_count++] = a;
}

void fail_call(Net* n, Call call, int nth, int error) {
    if (n->failure_count == kMaxFailures) std::abort();
    n->failures[n->failure_count++] = Failure{call, nth, error};
}

void set_wall_clock(Net* n, std::int64_t unix_us) { n->wall_at_zero_us = unix_us; }

void step_wall_clock(Net* n, std::int64_t at_us, std::int64_t by_us) {
    if (n->wall_step_count == kMaxClockChanges) std::abort();
    n->wall_steps[n->wall_step_count++] = WallStep{at_us, by_us};
}

void clock_sync_from(Net* n, std::int64_t at_ms, net::ClockSync::State state) {
    if (n->sync_change_count == kMaxClockChanges) std::abort();
    n->sync_changes[n->sync_change_count++] = SyncChange{at_ms, state};
}

void wake_late(Net* n, std::int64_t at_us, std::int64_t by_us, bool behind_load) {
    if (n->late_wake_count == kMaxClockChanges) std::abort();
    n->late_wakes[n->late_wake_count++] = LateWake{at_us, by_us, false, behind_load};
}

const char* endpoint_text(const net::SockAddrIn& a, char* buf, int size) {
    in_addr in{};
    in.s_addr = a.addr;
    std::snprintf(buf, static_cast<size_t>(size), "%s:%d", ::inet_ntoa(in), ntohs(a.port));
    return buf;
}

namespace {

Net& state() {
    if (g_net == nullptr) {
        std::fputs("fake net: no script set\n", stderr);
        std::_Exit(97);
    }
    return *g_net;
}

long console_bytes() {
    struct stat st{};
    return fstat(1, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void record(Call call, const char* format, ...) {
    Net& n = state();
    if (n.event_count == kMaxEvents) return;
    Event& e = n.events[n.event_count++];
    e.call = call;
    e.stdout_bytes = console_bytes();
    va_list args;
    va_start(args, format);
    std::vsnprintf(e.text, sizeof e.text, format, args);
    va_end(args);
}

// Counts the call and returns the error code scripted for it, or 0.
int scripted_failure(Call call) {
    Net& n = state();
    const int nth = ++n.calls[call];
    for (int i = 0; i < n.failure_count; ++i)
        if (n.failures[i].call == call && n.failures[i].nth == nth) return n.failures[i].error;
    return 0;
}

SocketState* find_open(net::Socket s) {
    Net& n = state();
    const net::Socket index = s - kFirstHandle;
    if (index < 0 || index >= n.socket_count || !n.sockets[index].open) return nullptr;
    return &n.sockets[index];
}

bool ports_clash(const net::SockAddrIn& a, const net::SockAddrIn& b) {
    return a.port == b.port && (a.addr == 0 || b.addr == 0 || a.addr == b.addr);
}

// Two sockets tied to different cards never clash, as on Linux.
bool cards_clash(int a, int b) { return a == 0 || b == 0 || a == b; }

int fail_with(int error) {
    errno = error;
    return -1;
}

// What the wall clock reads when the monotonic clock reads `now_us`; 0
// when the script set none.
std::int64_t wall_at(std::int64_t now_us) {
    const Net& n = state();
    if (n.wall_at_zero_us == 0) return 0;
    std::int64_t wall = n.wall_at_zero_us + now_us;
    for (int i = 0; i < n.wall_step_count; ++i)
        if (n.wall_steps[i].at_us <= now_us) wall += n.wall_steps[i].by_us;
    return wall;
}

// The end of a wait due to end at `until_us`, late if the script says so.
std::int64_t wake_at(std::int64_t until_us) {
    Net& n = state();
    for (int i = 0; i < n.late_wake_count; ++i) {
        LateWake& w = n.late_wakes[i];
        if (!w.done && until_us >= w.at_us && !(w.behind_load && n.ahead)) {
            w.done = true;
            return until_us + w.by_us;
        }
    }
    return until_us;
}

}  // namespace

}  // namespace fake

namespace net {

using namespace fake;

int startup(std::uint16_t version, StartupRecord* record_out) {
    const int error = scripted_failure(kStartup);
    record(kStartup, "startup 0x%04x%s", version, error ? " fails" : "");
    if (error) {
        errno = error;
        return error;
    }
    record_out->version = version;
    return 0;
}

void cleanup() { record(kCleanup, "cleanup"); }

int last_error() { return errno; }

Socket udp_socket() {
    Net& n = state();
    if (const int error = scripted_failure(kSocket)) {
        record(kSocket, "socket fails %d", error);
        return fail_with(error);
    }
    if (n.socket_count == kMaxSockets) std::abort();
    const Socket s = kFirstHandle + n.socket_count;
    n.sockets[n.socket_count++] = SocketState{true, false, false, {}, false, {}, -1, 0};
    record(kSocket, "socket %d", static_cast<int>(s));
    return s;
}

namespace {

// A bind of `s` to `local`, tied to `card` (0 for none); `on` names the card
// in the call's record.
int bind_tied(Socket s, const SockAddrIn* local, int local_len, int card, const char* on) {
    Net& n = state();
    char where[32];
    endpoint_text(*local, where, sizeof where);
    int error = scripted_failure(kBind);
    SocketState* sock = find_open(s);
    if (!error && !sock) error = EBADF;
    if (!error && (sock->bound || local_len != static_cast<int>(sizeof(SockAddrIn)))) error = EINVAL;
    for (int i = 0; !error && i < n.socket_count; ++i) {
        const SocketState& other = n.sockets[i];
        if (other.open && other.bound && local->port != 0 && ports_clash(other.local, *local) &&
            cards_clash(other.card, card))
            error = EADDRINUSE;
    }
    if (error) {
        record(kBind, "bind %d %s%s fails %d", static_cast<int>(s), where, on, error);
        return fail_with(error);
    }
    sock->bound = true;
    sock->local = *local;
    sock->card = card;
    if (local->port == 0) sock->local.port = hton16(static_cast<std::uint16_t>(kFirstEphemeralPort + n.next_port++));
    record(kBind, "bind %d %s%s", static_cast<int>(s), where, on);
    return 0;
}

}  // namespace

int bind(Socket s, const SockAddrIn* local, int local_len) { return bind_tied(s, local, local_len, 0, ""); }

int bind_on_card(Socket s, int ifindex, std::uint32_t, std::uint16_t port) {
    const SockAddrIn any{kAfInet, hton16(port), 0, {}};
    char on[24];
    std::snprintf(on, sizeof on, " on card %d", ifindex);
    return bind_tied(s, &any, sizeof any, ifindex, on);
}

int recvfrom(Socket s, std::uint8_t* buf, int capacity, int flags, SockAddrIn* from, int* from_len) {
    Net& n = state();
    int error = scripted_failure(kRecv);
    if (!error && !find_open(s)) error = EBADF;
    if (!error && (flags != 0 || *from_len != static_cast<int>(sizeof(SockAddrIn)))) error = EINVAL;
    if (error) {
        record(kRecv, "recv %d fails %d", static_cast<int>(s), error);
        return fail_with(error);
    }
    if (n.next_incoming == n.incoming_count) {
        std::fputs("fake net: the tool waits for a datagram the script does not have\n", stderr);
        std::_Exit(98);
    }
    const Incoming& in = n.incoming[n.next_incoming++];
    // A datagram longer than the buffer is cut to it, as on Linux.
    const int got = in.len < capacity ? in.len : capacity;
    if (got > 0) std::memcpy(buf, in.bytes, static_cast<size_t>(got));
    *from = SockAddrIn{kAfInet, hton16(in.from_port), in.from_addr, {}};
    *from_len = sizeof(SockAddrIn);
    char who[32];
    record(kRecv, "recv %d %d from %s", static_cast<int>(s), got, endpoint_text(*from, who, sizeof who));
    return got;
}

int sendto(Socket s, const std::uint8_t* buf, int len, int flags, const SockAddrIn* to, int to_len) {
    Net& n = state();
    char dest[32];
    endpoint_text(*to, dest, sizeof dest);
    int error = scripted_failure(kSend);
    SocketState* sock = find_open(s);
    if (!error && !sock) error = EBADF;
    if (!error && (flags != 0 || to_len != static_cast<int>(sizeof(SockAddrIn)))) error = EINVAL;
    if (!error && to->addr == 0xFFFFFFFFu && !sock->broadcast) error = EACCES;
    if (error) {
        record(kSend, "send %d %d to %s fails %d", static_cast<int>(s), len, dest, error);
        return fail_with(error);
    }
    if (!sock->bound) {  // as the system does: an unbound socket gets any address, any port
        sock->bound = true;
        sock->local = SockAddrIn{kAfInet, hton16(static_cast<std::uint16_t>(kFirstEphemeralPort + n.next_port++)), 0, {}};
    }
    if (n.sent_count == kMaxSent) std::abort();
    Sent& out = n.sent[n.sent_count++];
    out.at_ms = n.now_us / 1000;
    out.wall_us = wall_at(n.now_us);
    out.ahead = n.ahead;
    sock->sent_at = out.at_ms;
    // A datagram there has the system resolve its holder, or confirm it
    // again, a round trip later; one that has left confirms nothing.
    for (int i = 0; i < n.answering_count; ++i) {
        Answering& a = n.answering[i];
        if (a.addr != to->addr || out.at_ms < a.at_ms || out.at_ms >= a.left_ms) continue;
        if (a.resolved_at < 0) a.resolved_at = out.at_ms + 1;
        a.confirmed_at = out.at_ms + 1;
    }
    out.len = len;
    out.local = sock->local;
    out.to = *to;
    std::memcpy(out.bytes, buf, static_cast<size_t>(len < kMaxSentBytes ? len : kMaxSentBytes));
    char from[32];
    record(kSend, "send %d %d from %s to %s", static_cast<int>(s), len, endpoint_text(sock->local, from, sizeof from),
           dest);
    return len;
}

int setsockopt_broadcast(Socket s) {
    int error = scripted_failure(kBroadcast);
    SocketState* sock = find_open(s);
    if (!error && !sock) error = EBADF;
    if (error) {
        record(kBroadcast, "broadcast %d fails %d", static_cast<int>(s), error);
        return fail_with(error);
    }
    sock->broadcast = true;
    record(kBroadcast, "broadcast %d", static_cast<int>(s));
    return 0;
}

int connect(Socket s, const SockAddrIn* to, int) {
    SocketState* sock = find_open(s);
    char text[32];
    if (sock == nullptr) {
        record(kSocket, "connect %d fails %d", static_cast<int>(s), EBADF);
        return fail_with(EBADF);
    }
    sock->connected = true;
    sock->peer = *to;
    record(kSocket, "connect %d to %s", static_cast<int>(s), endpoint_text(*to, text, sizeof text));
    return 0;
}

bool peer_answered(Socket s) {
    const Net& n = state();
    const SocketState* sock = find_open(s);
    if (sock == nullptr || !sock->connected || sock->sent_at < 0) return false;
    for (int i = 0; i < n.answering_count; ++i)
        if (n.answering[i].addr == sock->peer.addr && n.answering[i].errors &&
            sock->sent_at >= n.answering[i].at_ms) {
            char text[32];
            record(kRecv, "refused %d by %s", static_cast<int>(s), endpoint_text(sock->peer, text, sizeof text));
            return true;
        }
    return false;
}

// For each address, the latest device that a datagram found there.
void neighbours(int, NeighbourEntry* entries, int count) {
    Net& n = state();
    ++n.neighbour_reads;
    const std::int64_t now = n.now_us / 1000;
    for (int e = 0; e < count; ++e) {
        NeighbourEntry& entry = entries[e];
        entry = NeighbourEntry{entry.addr, n.neighbours_unknown ? Neighbour::kUnknown : Neighbour::kUnresolved, {}, -1};
        if (n.neighbours_unknown) continue;
        const Answering* found = nullptr;
        for (int i = 0; i < n.answering_count; ++i)
            if (n.answering[i].addr == entry.addr && n.answering[i].resolved_at >= 0 &&
                now >= n.answering[i].resolved_at && (found == nullptr || n.answering[i].at_ms > found->at_ms))
                found = &n.answering[i];
        if (found == nullptr) continue;
        entry.state = Neighbour::kResolved;
        std::memcpy(entry.mac, found->mac, 6);
        if (found->confirmed_at >= 0 && now >= found->confirmed_at) entry.confirmed_ago_ms = now - found->confirmed_at;
    }
}

void closesocket(Socket s) {
    SocketState* sock = find_open(s);
    record(kClose, sock ? "close %d" : "close %d, not open", static_cast<int>(s));
    if (sock) sock->open = false;
}

void sleep_ms(unsigned ms) {
    record(kSleep, "sleep %u", ms);
    state().now_us += ms * 1000LL;
}

void sleep_us(std::int64_t us) {
    Net& n = state();
    record(kSleep, "sleep %lld us", static_cast<long long>(us));
    n.now_us = wake_at(n.now_us + (us < 0 ? 0 : us));
}

std::int64_t wall_clock_us() {
    Net& n = state();
    if (n.wall_at_zero_us == 0) std::abort();
    return wall_at(n.now_us++);  // a reading takes its moment, so a wait that spins on the clock ends
}

std::int64_t monotonic_us() { return state().now_us; }

int precise_waits(bool on, const char** refused) {
    Net& n = state();
    const int error = on ? n.throttling_refused : 0;
    if (error != 0) {
        n.throttling_refused = 0;  // said once
        if (refused != nullptr) *refused = "its timer resolution";
    }
    return error;
}

bool ahead_of_load(bool on) {
    Net& n = state();
    if (!n.ahead_refused) n.ahead = on;
    return n.ahead;
}

ClockSync clock_sync() {
    Net& n = state();
    ++n.clock_looks;
    n.now_us += n.clock_sync_takes_us;
    ClockSync sync{ClockSync::kSynchronised, {}};
    for (int i = 0; i < n.sync_change_count; ++i)
        if (n.sync_changes[i].at_ms <= n.now_us / 1000) sync.state = n.sync_changes[i].state;
    sync.error_us = sync.state == ClockSync::kSynchronised      ? 1000
                    : sync.state == ClockSync::kNotSynchronised ? 16000000
                                                                : -1;
    std::snprintf(sync.how, sizeof sync.how, "%s",
                  sync.state == ClockSync::kSynchronised      ? "maximum error 1.0 ms"
                  : sync.state == ClockSync::kNotSynchronised ? "maximum error 16 s or more"
                                                              : "adjtimex failed with error code 1");
    return sync;
}


}  // namespace net

// ---- Serving many instruments: the fake's monotonic clock moves on only
// while recv_within waits, to the next arrival, request or time-out.

namespace net {

using namespace fake;

std::int64_t monotonic_ms() { return state().now_us / 1000; }

int enable_arrival_interface(Socket s) {
    const int error = scripted_failure(kPktinfo);
    record(kPktinfo, error ? "pktinfo %d fails %d" : "pktinfo %d", static_cast<int>(s), error);
    return error ? fail_with(error) : 0;
}

namespace {

// Whether the next datagram of the script is for socket `s`: the one bound
// to the port it is sent to.
bool for_socket(const Incoming& in, Socket s) {
    const SocketState* sock = find_open(s);
    return sock != nullptr && ntoh16(sock->local.port) == (in.to_port == 0 ? 67 : in.to_port) &&
           (sock->card == 0 || sock->card == in.ifindex);
}

// A datagram that came by a card where no socket of the tool's takes its
// port, while one tied to another card does: another program's there.
bool for_another_program(const Incoming& in) {
    const Net& n = state();
    bool tied = false;
    for (int i = 0; i < n.socket_count; ++i) {
        const SocketState& sock = n.sockets[i];
        if (!sock.open || !sock.bound || ntoh16(sock.local.port) != (in.to_port == 0 ? 67 : in.to_port)) continue;
        if (sock.card == 0 || sock.card == in.ifindex) return false;
        tied = true;
    }
    return tied;
}

bool for_any(const Incoming& in, const Socket* sockets, int count) {
    for (int i = 0; i < count; ++i)
        if (for_socket(in, sockets[i])) return true;
    return false;
}

// Waits, on the fake clock, for the next datagram of the script if it is
// for one of `sockets`, at most `timeout_ms`: 1 once it is there,
// kTimedOut when the time ran out or a stop or reload came first.
int wait_for(const Socket* sockets, int count, int timeout_ms);

}  // namespace

int wait_any(const Socket* sockets, int count, int timeout_ms) {
    const int error = scripted_failure(kRecv);
    if (error) {
        record(kRecv, "wait fails %d", error);
        return fail_with(error);
    }
    return wait_for(sockets, count, timeout_ms);
}

int enable_arrival_stamps(Socket s) {
    const int error = scripted_failure(kStamps);
    record(kStamps, error ? "stamps %d fails %d" : "stamps %d", static_cast<int>(s), error);
    return error ? fail_with(error) : 0;
}

int bind_beside(Socket s, const SockAddrIn* local, int local_len) { return bind(s, local, local_len); }

int recv_stamped(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex,
                 std::int64_t* arrival_us) {
    Net& n = state();
    *arrival_us = wall_at(n.now_us);
    return recv_within(s, buf, capacity, from, ifindex, 0);
}

int recv_within(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex, int timeout_ms) {
    Net& n = state();
    int error = scripted_failure(kRecv);
    if (!error && !find_open(s)) error = EBADF;
    if (error) {
        record(kRecv, "recv %d fails %d", static_cast<int>(s), error);
        return fail_with(error);
    }
    if (wait_for(&s, 1, timeout_ms) != 1) return kTimedOut;
    const Incoming& in = n.incoming[n.next_incoming++];
    const int got = in.len < capacity ? in.len : capacity;
    if (got > 0) std::memcpy(buf, in.bytes, static_cast<size_t>(got));
    *from = SockAddrIn{kAfInet, hton16(in.from_port), in.from_addr, {}};
    *ifindex = in.ifindex;
    char who[32];
    record(kRecv, "recv %d %d from %s on %d at %lld", static_cast<int>(s), got, endpoint_text(*from, who, sizeof who),
           in.ifindex, static_cast<long long>(n.now_us / 1000));
    return got;
}

namespace {

int wait_for(const Socket* sockets, int count, int timeout_ms) {
    Net& n = state();
    if (n.now_us - n.busy_from_us > n.longest_busy_us) n.longest_busy_us = n.now_us - n.busy_from_us;
    const std::int64_t now_ms = n.now_us / 1000;
    const std::int64_t until = now_ms + (timeout_ms < 0 ? 0 : timeout_ms);
    // A request asked for during the wait ends it at its time.
    std::int64_t request_at = n.stop_at_ms >= 0 && !n.stop_noted ? n.stop_at_ms : -1;
    bool is_reload = false;
    if (n.reloads_noted < n.reload_count &&
        (request_at < 0 || n.reload_at_ms[n.reloads_noted] < request_at)) {
        request_at = n.reload_at_ms[n.reloads_noted];
        is_reload = true;
    }
    // What came by another program's card goes to it, unseen.
    while (n.next_incoming < n.incoming_count && n.incoming[n.next_incoming].at_ms <= until &&
           for_another_program(n.incoming[n.next_incoming])) {
        record(kRecv, "another program's on %d at %lld", n.incoming[n.next_incoming].ifindex,
               static_cast<long long>(n.incoming[n.next_incoming].at_ms));
        ++n.next_incoming;
    }
    const bool have_datagram = n.next_incoming < n.incoming_count && for_any(n.incoming[n.next_incoming], sockets, count);
    const std::int64_t arrives = have_datagram ? n.incoming[n.next_incoming].at_ms : -1;
    if (request_at >= 0 && request_at <= until && (!have_datagram || request_at < arrives)) {
        if (request_at > now_ms) n.now_us = request_at * 1000;
        if (is_reload) {
            if (std::FILE* f = std::fopen(n.reload_path, "w")) {
                std::fputs(n.reload_text[n.reloads_noted], f);
                std::fclose(f);
            }
            if (!n.reload_quiet[n.reloads_noted]) ++n.reloads_asked;
            ++n.reloads_noted;
        } else {
            n.stop_noted = true;
        }
        n.busy_from_us = n.now_us;
        return kTimedOut;
    }
    if (!have_datagram || arrives > until) {
        // A tool that waits on with nothing more to come ends by its own
        // deadline, or never: a fake day later it is stopped.
        if (until > 24LL * 60 * 60 * 1000) {
            std::fputs("fake net: the tool waits on with nothing more in the script\n", stderr);
            std::_Exit(98);
        }
        n.now_us = wake_at(n.now_us + (until - now_ms) * 1000);
        n.busy_from_us = n.now_us;
        return kTimedOut;
    }
    if (arrives > now_ms) n.now_us = arrives * 1000;
    n.busy_from_us = n.now_us;
    return 1;
}

}  // namespace

namespace {

// The interface that holds the station address now, as the script moves it.
// The move in force now; the address on the station's card before any.
AddressMove address_now() {
    const Net& n = state();
    AddressMove now{0, kStationIfindex, 0};
    for (int i = 0; i < n.address_move_count; ++i)
        if (n.address_moves[i].at_ms <= n.now_us / 1000) now = n.address_moves[i];
    return now;
}

int station_ifindex_now() { return address_now().ifindex; }

}  // namespace

int set_receive_buffer(Socket, int) { return 0; }

int sendto_from(Socket s, const std::uint8_t* buf, int len, const SockAddrIn* to, std::uint32_t source, int ifindex) {
    if (ifindex == 0) std::abort();  // always out of the station's interface
    if (ifindex != station_ifindex_now()) {
        // The address has left that interface since the tool last looked.
        record(kSend, "send out of %d fails %d", ifindex, ENETUNREACH);
        errno = ENETUNREACH;
        return -1;
    }
    SocketState* sock = find_open(s);
    // Recorded as sent from `source` on the socket's port.
    const SockAddrIn bound = sock != nullptr ? sock->local : SockAddrIn{};
    if (sock != nullptr) sock->local.addr = source;
    const int sent = sendto(s, buf, len, 0, to, sizeof *to);
    if (sock != nullptr) sock->local = bound;
    return sent;
}

PortHolder port_holder(std::uint32_t, std::uint16_t) { return state().holder; }

FirewallFacts firewall_facts(std::uint32_t) { return state().firewall; }

bool station_service_active() { return state().service_active; }

AddressHolders address_holders(std::uint32_t addr) {
    AddressHolders found{};
    if (addr != state().station_addr) return found;
    found.ifindex = station_ifindex_now();
    found.duplicate_ifindex = address_now().duplicate_on;
    if (found.duplicate_ifindex != 0)
        interface_name(found.duplicate_ifindex, found.duplicate_name, sizeof found.duplicate_name);
    if (found.ifindex == 0 && (found.other_ifindex = address_now().unusable_on) != 0)
        interface_name(found.other_ifindex, found.other_name, sizeof found.other_name);
    if (found.ifindex == 0) return found;
    interface_name(found.ifindex, found.name, sizeof found.name);
    found.mask = state().station_mask;
    return found;
}

int interface_of(std::uint32_t addr, char* name, int size) {
    const AddressHolders found = address_holders(addr);
    if (found.ifindex != 0) interface_name(found.ifindex, name, size);
    return found.ifindex;
}

void interface_name(int index, char* name, int size) {
    std::snprintf(name, static_cast<size_t>(size), "%s",
                  index == kStationIfindex ? "lab0"
                  : index == kOtherIfindex ? "site0"
                  : index == kNewIfindex   ? "lab1"
                                           : "?");
}

void watch_requests() { record(kPktinfo, "watch requests"); }

bool stop_requested() { return state().stop_noted; }

bool take_reload_request() {
    Net& n = state();
    if (n.reloads_taken == n.reloads_asked) return false;
    ++n.reloads_taken;
    return true;
}

}  // namespace net
