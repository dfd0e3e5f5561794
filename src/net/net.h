// The tool's only contact with the operating system's network and clock.
// Everything above this layer reads like the socket calls it stands for and
// includes no system header, so that another platform needs a new layer and
// nothing else.
#pragma once

#include <cstdint>
#include <cstring>

namespace net {

// A handle compares equal to -1 when its creation failed.
using Socket = std::intptr_t;
constexpr Socket kInvalidSocket = -1;

constexpr std::uint16_t kAfInet = 2;

// An IPv4 socket address record: port and address in network byte order.
struct SockAddrIn {
    std::uint16_t family;
    std::uint16_t port;
    std::uint32_t addr;
    std::uint8_t zero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "an address record is passed with length 16");

// The socket library's version that every mode asks for: 2.2.
constexpr std::uint16_t kWinsockVersion = 0x0202;

// What the library start-up fills in; nothing reads it afterwards.
struct StartupRecord {
    std::uint16_t version;
    alignas(8) unsigned char system[512];  // room for the system's own record
};

// 0 on success.
int startup(std::uint16_t version, StartupRecord* record);
void cleanup();
// The code of the last failed call.
int last_error();

// What a failed bind's error code means, whatever the platform numbers it.
enum class ErrorKind { kInUse, kDenied, kAddressNotHere, kOther };
ErrorKind error_kind(int code);

// An IPv4 UDP datagram socket, or kInvalidSocket.
Socket udp_socket();
// These return -1 on failure, as the socket calls do.
int bind(Socket s, const SockAddrIn* local, int local_len);
int recvfrom(Socket s, std::uint8_t* buf, int capacity, int flags, SockAddrIn* from, int* from_len);
int sendto(Socket s, const std::uint8_t* buf, int len, int flags, const SockAddrIn* to, int to_len);
// Ties `s` to the peer `to`, whose system then tells it when nothing
// listens at the port it sends to. -1 on failure.
int connect(Socket s, const SockAddrIn* to, int to_len);
// For a socket tied to a peer: true once an error came back for what it
// sent: the peer's "port unreachable", a firewall's "prohibited", or this
// system's own "host unreachable". So something answered, or nothing did:
// only the neighbour table (below) tells which, and who. Never waits; what
// else came in is dropped.
bool peer_answered(Socket s);

// What this computer's neighbour (ARP) table holds for `addr` on interface
// `ifindex`: resolved, with its link-layer address in `mac` (6 bytes); not
// resolved (no entry, or one being resolved or failed); or unknown, where
// the table cannot be read. With `confirmed_ago_ms`, how long ago the
// system last had the entry confirmed by the device itself (its answer to
// the system's own ARP request), or -1 where the system does not say.
// Reading it sends nothing; a datagram sent to the address has the system
// resolve it, or confirm an entry that has grown stale.
enum class Neighbour { kResolved, kUnresolved, kUnknown };
struct NeighbourEntry {
    std::uint32_t addr;             // asked for, network order
    Neighbour state;
    std::uint8_t mac[6];            // when resolved
    std::int64_t confirmed_ago_ms;  // -1 where the system does not say
};
// The entries of `count` addresses, each `addr` set, from one read of the
// table: a lab waiting for a whole table's instruments reads it once, not
// once for each.
void neighbours(int ifindex, NeighbourEntry* entries, int count);
inline Neighbour neighbour(std::uint32_t addr, int ifindex, std::uint8_t* mac,
                           std::int64_t* confirmed_ago_ms = nullptr) {
    NeighbourEntry e{addr, Neighbour::kUnknown, {}, -1};
    neighbours(ifindex, &e, 1);
    if (e.state == Neighbour::kResolved)
        for (int i = 0; i < 6; ++i) mac[i] = e.mac[i];
    if (confirmed_ago_ms != nullptr) *confirmed_ago_ms = e.confirmed_ago_ms;
    return e.state;
}
// Socket level, broadcast allowed: true.
int setsockopt_broadcast(Socket s);
void closesocket(Socket s);

// Opens the null device on each of standard input, output and error that is
// closed, so that no socket can take its place. Returns true when standard
// output was closed.
bool open_closed_standard_streams();

// Sleeps the whole time, even when a signal interrupts it.
void sleep_ms(unsigned ms);

// ---- The time the instruments are given.

// Microseconds since 1970-01-01 00:00 UTC, from the system's most precise
// wall clock: a reading just after a second begins is of that second.
std::int64_t wall_clock_us();
// Microseconds on the clock monotonic_ms reads.
std::int64_t monotonic_us();
// Sleeps `us` on that clock, even when a signal interrupts it, waking
// within about a millisecond of its end (a plain sleep on Windows wakes on
// its 15.6 ms tick).
void sleep_us(std::int64_t us);
// While on, recv_within's waits end within about a millisecond of their
// time-out too; off gives the system back its coarser, thriftier tick. The
// first time it is on, the process is taken out of the system's power
// throttling (Windows): the error code of an opt-out the system refused is
// returned then, and `refused` names it; 0 otherwise.
int precise_waits(bool on, const char** refused = nullptr);
// While on, the calling thread runs ahead of the computer's other programs
// (Linux: the lowest real-time priority; Windows: time-critical), so that a
// time message's last moments do not queue behind their work; off gives
// it back its ordinary place. Returns whether it runs ahead: a console run
// without the right keeps its place, silently.
bool ahead_of_load(bool on);

// Whether the system keeps this computer's own clock synchronised, which
// every instrument's clock follows, and what that was judged by, in words
// for a line ("maximum error 12.0 ms").
struct ClockSync {
    enum State { kUnknown, kSynchronised, kNotSynchronised } state;
    char how[112];
    // The numbers behind it, where the system gives them, for the answers
    // to time requests: its bound on the clock's error (Linux: the
    // kernel's maximum error), and its source's stratum, reference id and
    // distance (Windows: the time service's status). -1, or 0 for the
    // stratum, where it gives none.
    std::int64_t error_us = -1;
    int source_stratum = 0;
    std::uint32_t source_reference = 0;
    std::int64_t root_delay_us = -1;
    std::int64_t root_dispersion_us = -1;
};
ClockSync clock_sync();

// ---- For serving many instruments at once, from one socket and a schedule.

// Milliseconds on a clock that never goes back, from an unspecified start.
std::int64_t monotonic_ms();

// Has `s` tell, with each datagram, which interface it came in on. -1 on failure.
int enable_arrival_interface(Socket s);

// Receives one datagram as recvfrom does, waiting at most `timeout_ms`: its
// length; kTimedOut when none came in time, or a signal came first; -1 on
// failure. *ifindex is the interface it came in on, 0 if unknown.
constexpr int kTimedOut = -2;
int recv_within(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex, int timeout_ms);

// Waits at most `timeout_ms` until one of `count` sockets (4 at most) may
// have a datagram: 1 then, kTimedOut when none came in time or a stop or
// reload came first, -1 on failure. Each is then read without waiting
// (recv_within with 0, recv_stamped), and may turn out to have none.
int wait_any(const Socket* sockets, int count, int timeout_ms);

// Has `s` tell, with each datagram, the interface it came in on and, where
// the system can, when it arrived (Linux: the kernel's stamp). -1 on failure.
int enable_arrival_stamps(Socket s);
// A datagram already waiting on `s`, without waiting for one, as
// recv_within with 0 gives it; *arrival_us is when it arrived on the wall
// clock: the system's stamp where it gives one, else read as it is taken.
int recv_stamped(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex,
                 std::int64_t* arrival_us);

// Binds as bind does, but leaves other programs their own binds of the same
// port on other addresses or on every address: the system's own time client
// takes port 123 after a server has bound it (Windows; on Linux bind alone
// does this). A program that holds the same address and port already still
// makes it fail.
int bind_beside(Socket s, const SockAddrIn* local, int local_len);

// Binds `s` to UDP `port` on the card `ifindex` alone, whose address is
// `card_addr` (network order): it gets that card's datagrams to the port,
// broadcasts and those to its address, and leaves the port of every other
// card to whatever program serves there. Linux: tied to the device, on every
// address; Windows: bound, exclusively, to the card's address, which Windows
// gives that card's broadcasts. -1 on failure, as bind.
int bind_on_card(Socket s, int ifindex, std::uint32_t card_addr, std::uint16_t port);

// Asks for a receive buffer of `bytes` for `s`, or the most the system
// allows short of it: a burst of datagrams then waits there rather than
// being dropped. -1 when the system refuses.
int set_receive_buffer(Socket s, int bytes);

// Sends as sendto does, with `source` (network order, an address of this
// computer) as the datagram's source address, out of interface `ifindex`,
// the one that holds it: a socket on 0.0.0.0 then answers from the station
// address, a broadcast included.
int sendto_from(Socket s, const std::uint8_t* buf, int len, const SockAddrIn* to, std::uint32_t source, int ifindex);

// The interfaces that hold the local address `addr`: the one to serve on (one
// that is up with its link before one that is up, before one that is down),
// the address's prefix there, another interface that holds it too, and one
// where it is another device's too. The
// whole list of the computer's addresses is read, however long.
struct AddressHolders {
    int ifindex;  // 0 if no interface holds it
    char name[64];
    std::uint32_t mask;  // the prefix as a mask, network order
    int other_ifindex;   // another interface that holds it; 0 for none
    char other_name[64];
    // An interface where the system found another device on the network
    // holding the address too, and so will not use it; 0 for none (Linux
    // does no such check for IPv4).
    int duplicate_ifindex;
    char duplicate_name[64];
};
AddressHolders address_holders(std::uint32_t addr);

// The program that holds UDP `port` on `addr`, or on every address, as the
// system's table of sockets says: its process id, its program's file name
// and the services that run in it, and whether it is this very program (a
// lab, another run, the service's). pid 0 when that is not known (a socket
// of a process this user may not look into; Wine). The name is empty for a
// process this user may not look into.
struct PortHolder {
    unsigned long pid;
    char program[64];
    char services[128];  // "SharedAccess, ..." ; empty for none
    bool ours;
};
PortHolder port_holder(std::uint32_t addr, std::uint16_t port);

// Whether this station's own service runs now (Windows: the service
// "station"; Linux: the unit station.service), and so holds port 67 or
// waits to.
bool station_service_active();

// What the system's firewall does with a datagram to UDP port 67 (and 123)
// of this program, read from the firewall itself. Only Windows keeps such a firewall
// of its own; elsewhere it is kNotKept.
struct FirewallFacts {
    enum Kind { kNotKept, kUnreadable, kRead } kind;
    long error;            // kUnreadable: the failed call's result
    char profiles[40];     // the current profiles: "Public", "Domain, Private"
    bool on;               // enabled in a current profile
    bool blocks_all;       // a current profile blocks all inbound traffic, allowed or not
    bool local_rules_off;  // Group Policy applies its own rules, not this computer's
    bool inbound_blocked;  // Group Policy blocks inbound traffic outright
    char block_rule[64];   // an enabled inbound rule that blocks it here; "" for none
    char allow_rule[64];   // an enabled inbound rule that lets it in here; "" for none
    char time_block_rule[64];  // the same for UDP port 123, where a lab answers time requests
    char time_allow_rule[64];
    char unsure_block_rule[64];  // a rule limited to some addresses, interfaces or a service that may block port 67
    char unsure_allow_rule[64];  // or let it in; neither proves anything
};
// The firewall's profiles judged are the current ones and that of the
// network on the card that holds `station_addr` (see profiles_to_judge).
FirewallFacts firewall_facts(std::uint32_t station_addr);

// The index of the interface to serve `addr` on, as address_holders says,
// its name in `name` (`size` bytes); 0 if no interface holds it.
int interface_of(std::uint32_t addr, char* name, int size);
// The name of interface `index` into `name`, "?" if unknown.
void interface_name(int index, char* name, int size);

// From now on, a stop (SIGTERM, SIGINT, or the system's own request) and a
// reload (SIGHUP) are noted, and end a wait in recv_within, rather than
// ending the process. On Windows, where a service cannot signal its child,
// the child also heeds the events whose handles the environment variables
// below hold (decimal), inherited from the service that started it.
#ifdef _WIN32
constexpr wchar_t kHostStopVariable[] = L"STATION_STOP_EVENT";
constexpr wchar_t kHostReloadVariable[] = L"STATION_RELOAD_EVENT";
// A resume from sleep or hibernation (Fast Startup's shutdown too), which
// reaches the service, not its child: passed on so, and taken by
// clock_sync, once for each.
constexpr wchar_t kHostResumeVariable[] = L"STATION_RESUME_EVENT";
bool take_resume_notice();
#endif
void watch_requests();
bool stop_requested();
// True once for each reload asked for.
bool take_reload_request();

// Dotted text to a network-order address; text that is no address gives all ones.
std::uint32_t inet_addr(const char* text);
// A network-order address as dotted text, in a buffer reused by the next call.
const char* inet_ntoa(std::uint32_t addr);

// Port numbers between host order and the network order of an address record,
// by bytes, so that they hold on any host.
inline std::uint16_t hton16(std::uint16_t host) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(host >> 8),
                                   static_cast<std::uint8_t>(host & 0xFF)};
    std::uint16_t wire;
    std::memcpy(&wire, bytes, sizeof wire);
    return wire;
}

inline std::uint16_t ntoh16(std::uint16_t wire) {
    std::uint8_t bytes[2];
    std::memcpy(bytes, &wire, sizeof bytes);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace net
