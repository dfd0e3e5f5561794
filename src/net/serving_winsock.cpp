// What serving many instruments needs of Windows: a receive with a time-out
// that ends on the high-resolution timer and tells the arrival interface
// (WSARecvMsg with IP_PKTINFO), a send out of a chosen interface from a
// chosen address (WSASendMsg with IN_PKTINFO), the interfaces' names and
// indexes and the state of their addresses, and a console stop noted rather
// than fatal; under the service, its stop and reload through events it hands
// down.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "net/address_rows.h"
#include "net/net.h"
#include "net/windows_choices.h"

namespace net {

namespace {

volatile LONG stop_asked;
// The service's stop and reload for the lab it runs as its child: events
// that the child inherits, named by their handles in its environment.
HANDLE host_stop;
HANDLE host_reload;
HANDLE host_resume;

HANDLE inherited_event(const wchar_t* variable) {
    wchar_t value[32];
    const DWORD len = GetEnvironmentVariableW(variable, value, sizeof value / sizeof value[0]);
    if (len == 0 || len >= sizeof value / sizeof value[0]) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(value, nullptr, 10)));
}

bool signalled(HANDLE event) { return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Ctrl-C, Ctrl-Break, the console closing, a log-off or a shutdown.
BOOL WINAPI note_stop(DWORD) {
    InterlockedExchange(&stop_asked, 1);
    return TRUE;
}

// A stop comes as a call on another thread, which cannot end a wait: the
// waits are this short instead, so that a stop is seen within a second.
constexpr int kLongestWaitMs = 200;

SOCKET handle(Socket s) { return static_cast<SOCKET>(s); }

// One datagram's message: its peer, its bytes and its IN_PKTINFO's room.
WSAMSG message(sockaddr_in* peer, WSABUF* data, PktinfoControl* control, ULONG control_len) {
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(peer);
    msg.namelen = sizeof *peer;
    msg.lpBuffers = data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control->bytes;
    msg.Control.len = control_len;
    return msg;
}

bool bound_to_an_address(Socket s) {
    sockaddr_in own{};
    int size = sizeof own;
    return ::getsockname(handle(s), reinterpret_cast<sockaddr*>(&own), &size) == 0 && own.sin_addr.s_addr != INADDR_ANY;
}

LPFN_WSARECVMSG receive_message;

bool find_receive_message(SOCKET s) {
    if (receive_message != nullptr) return true;
    GUID id = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    return WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &receive_message, sizeof receive_message,
                    &bytes, nullptr, nullptr) == 0 &&
           receive_message != nullptr;
}

// The addresses of this computer's interfaces, in a table grown until it
// holds them all; its room is kept from one look to the next.
const MIB_IPADDRTABLE* address_table() {
    static std::vector<unsigned char> room(16384);
    for (int tries = 0; tries < 4; ++tries) {
        ULONG size = static_cast<ULONG>(room.size());
        auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(room.data());
        const DWORD status = GetIpAddrTable(table, &size, FALSE);
        if (status == NO_ERROR) return table;
        if (status != ERROR_INSUFFICIENT_BUFFER) return nullptr;
        room.resize(size + 4096);  // it may grow between the two calls
    }
    return nullptr;
}

// The IPv4 addresses with their duplicate address detection's state, which
// the table above does not carry; nullptr if it cannot be read. Freed by
// the next call.
const MIB_UNICASTIPADDRESS_TABLE* unicast_table() {
    static MIB_UNICASTIPADDRESS_TABLE* table;
    if (table != nullptr) FreeMibTable(table);
    table = nullptr;
    if (GetUnicastIpAddressTable(AF_INET, &table) != NO_ERROR) table = nullptr;
    return table;
}

// Ends a wait of recv_within: a datagram's arrival, the service's stop, and
// the time-out's timer, high-resolution where Windows has one (1803 on), so
// that the lab wakes within about a millisecond of the moment it asked for,
// not on the system's 15.6 ms tick, which a throttled process may be held
// to whatever it asks.
struct Waiter {
    WSAEVENT readable = WSA_INVALID_EVENT;
    HANDLE timer = nullptr;
};
Waiter waiter;

// Whether one of `sockets` has a datagram now, by select with no wait: an
// event records a datagram only once until the next receive from that
// socket, and a wake over several sockets resets the record of each, so a
// look without a wait asks the socket itself.
bool readable_now(const SOCKET* s, int sockets) {
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < sockets; ++i) FD_SET(s[i], &readable);
    timeval none{0, 0};
    return ::select(0, &readable, nullptr, nullptr, &none) != 0;  // an error is for the receive to report
}

// False when the time ran out or a stop came first; true when one of the
// `sockets` may have a datagram.
bool wait_readable(const SOCKET* s, int sockets, int wait_ms) {
    if (wait_ms == 0) return readable_now(s, sockets);
    if (waiter.readable == WSA_INVALID_EVENT) {
        waiter.readable = WSACreateEvent();
        waiter.timer =
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    }
    // Tied anew at each wait, which also records a datagram already there:
    // a closed socket's handle may come back as another's. Each socket is
    // non-blocking from then on, which its other calls never mind: a
    // receive follows only what a wait saw, and a UDP send does not block.
    // One event serves them all: a wake has each read without waiting.
    bool tied = waiter.readable != WSA_INVALID_EVENT;
    for (int i = 0; tied && i < sockets; ++i) tied = WSAEventSelect(s[i], waiter.readable, FD_READ) == 0;
    if (!tied) {
        // No event to wait on: select, on the system's tick, rather than a
        // receive on a blocking socket that nothing has said is readable.
        fd_set readable;
        FD_ZERO(&readable);
        for (int i = 0; i < sockets; ++i) FD_SET(s[i], &readable);
        timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
        return ::select(0, &readable, nullptr, nullptr, &limit) != 0;  // an error is for the receive to report
    }
    HANDLE handles[3] = {waiter.readable, nullptr, nullptr};
    DWORD count = 1;
    DWORD limit = static_cast<DWORD>(wait_ms);
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(wait_ms) * 10000;  // relative, in 100-ns intervals
    if (waiter.timer != nullptr && SetWaitableTimer(waiter.timer, &due, 0, nullptr, nullptr, FALSE)) {
        handles[count++] = waiter.timer;
        limit = INFINITE;
    }
    if (host_stop != nullptr) handles[count++] = host_stop;
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, limit);
    if (waiter.timer != nullptr) CancelWaitableTimer(waiter.timer);
    if (woke != WAIT_OBJECT_0) return false;
    // Resets the event: a receive that leaves another datagram sets it
    // again, and the next wait's ties record what was left unread.
    for (int i = 0; i < sockets; ++i) {
        WSANETWORKEVENTS seen{};
        WSAEnumNetworkEvents(s[i], waiter.readable, &seen);
    }
    return true;
}

// A wait's time-out, cut to what a stop may have to wait.
int bounded_wait(int timeout_ms) {
    return timeout_ms < kLongestWaitMs ? (timeout_ms < 0 ? 0 : timeout_ms) : kLongestWaitMs;
}

}  // namespace

int enable_arrival_interface(Socket s) {
    const DWORD on = 1;
    if (!find_receive_message(handle(s))) return -1;
    return ::setsockopt(handle(s), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
}

int enable_arrival_stamps(Socket s) { return enable_arrival_interface(s); }

int wait_any(const Socket* sockets, int count, int timeout_ms) {
    constexpr int kMost = 4;
    SOCKET s[kMost];
    if (count < 1 || count > kMost) return -1;
    for (int i = 0; i < count; ++i) s[i] = handle(sockets[i]);
    if (stop_requested()) return kTimedOut;
    return wait_readable(s, count, bounded_wait(timeout_ms)) ? 1 : kTimedOut;
}

// Windows stamps a datagram's arrival only where its administrator has
// turned timestamping on for the card (SIO_TIMESTAMPING, Windows 10 2004
// on), which Wine has not: the clock is read as it is taken instead, just
// after the wait that saw it ended.
int recv_stamped(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex,
                 std::int64_t* arrival_us) {
    *arrival_us = wall_clock_us();
    return recv_within(s, buf, capacity, from, ifindex, 0);
}

// Without SO_EXCLUSIVEADDRUSE: the Windows Time service binds port 123 of
// every address for its own client when it starts, and an exclusive bind of
// one address's port would keep it out.
int bind_beside(Socket s, const SockAddrIn* local, int local_len) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = local->port;
    sa.sin_addr.s_addr = local->addr;
    return ::bind(handle(s), reinterpret_cast<const sockaddr*>(&sa), local_len);
}

int bind_on_card(Socket s, int, std::uint32_t card_addr, std::uint16_t port) {
    // Exclusive, as every bind of port 67 here: beside a program that holds
    // the port of every address without that option, Windows grants it
    // after an access check; beside one that holds its own card's address,
    // the addresses do not meet at all.
    const SockAddrIn here{kAfInet, hton16(port), card_addr, {}};
    return bind(s, &here, sizeof here);
}

int recv_within(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex, int timeout_ms) {
    *ifindex = 0;
    if (stop_requested()) return kTimedOut;
    const SOCKET one = handle(s);
    if (!wait_readable(&one, 1, bounded_wait(timeout_ms))) return kTimedOut;

    sockaddr_in peer{};
    WSABUF data{static_cast<ULONG>(capacity), reinterpret_cast<char*>(buf)};
    PktinfoControl control{};
    WSAMSG msg = message(&peer, &data, &control, sizeof control.bytes);
    DWORD got = 0;
    if (receive_message(handle(s), &msg, &got, nullptr, nullptr) == SOCKET_ERROR) {
        // Winsock reports an ICMP "port unreachable" for an earlier send as
        // a failed receive: no datagram, and no reason to stop serving.
        if (WSAGetLastError() == WSAECONNRESET) return kTimedOut;
        // What the wait saw was taken by an earlier receive.
        if (WSAGetLastError() == WSAEWOULDBLOCK) return kTimedOut;
        // A datagram longer than the buffer arrives cut to it, as recvfrom
        // takes it: one oversized datagram must not end the serving.
        if (WSAGetLastError() != WSAEMSGSIZE) return -1;
        got = static_cast<DWORD>(capacity);
    }
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            *ifindex = static_cast<int>(info.ipi_ifindex);
        }
    }
    from->family = kAfInet;
    from->port = peer.sin_port;
    from->addr = peer.sin_addr.s_addr;
    return static_cast<int>(got);
}

// Winsock's default is far smaller than Linux's, and takes what is asked.
int set_receive_buffer(Socket s, int bytes) {
    return ::setsockopt(handle(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

int pktinfo_control(std::uint32_t source, int ifindex, PktinfoControl* control) {
    *control = PktinfoControl{};
    WSACMSGHDR* header = &control->align;
    header->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    IN_PKTINFO info{};
    info.ipi_addr.s_addr = source;
    info.ipi_ifindex = static_cast<ULONG>(ifindex);
    std::memcpy(WSA_CMSG_DATA(header), &info, sizeof info);
    return static_cast<int>(sizeof control->bytes);
}

// Out of the interface that holds the station address, from that address,
// by the datagram's own control message (see pktinfo_control): a second
// socket on port 67 of the station address would take the broadcasts that
// arrive there from the first, and one bound to another port would answer
// from it.
int sendto_from(Socket s, const std::uint8_t* buf, int len, const SockAddrIn* to, std::uint32_t source, int ifindex) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = to->port;
    peer.sin_addr.s_addr = to->addr;
    WSABUF data{static_cast<ULONG>(len), reinterpret_cast<char*>(const_cast<std::uint8_t*>(buf))};
    PktinfoControl control;
    const int control_len = pktinfo_control(source, ifindex, &control);
    WSAMSG msg = message(&peer, &data, &control, static_cast<ULONG>(control_len));
    DWORD sent = 0;
    if (WSASendMsg(handle(s), &msg, 0, &sent, nullptr, nullptr) != SOCKET_ERROR) return static_cast<int>(sent);
    if (!pktinfo_refused(WSAGetLastError())) return -1;
    // The control message refused (see pktinfo_refused): IP_UNICAST_IF picks
    // the card for this send alone, which Wine, like Linux, applies to a
    // broadcast too, and is taken off again, so that the shared socket's
    // other sends keep their own. Wine ties a socket bound to an address to
    // that address's interface, and refuses IP_UNICAST_IF as a second tie:
    // the send goes out there anyway.
    const DWORD index = htonl(static_cast<u_long>(ifindex));  // IP_UNICAST_IF takes it in network order
    const bool tied = ::setsockopt(handle(s), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index),
                                   sizeof index) == 0;
    if (!tied && !(WSAGetLastError() == WSAEINVAL && bound_to_an_address(s))) return -1;
    const int result = sendto(s, buf, len, 0, to, sizeof *to);
    if (tied) {
        const int error = WSAGetLastError();
        const DWORD none = 0;
        ::setsockopt(handle(s), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&none), sizeof none);
        WSASetLastError(error);
    }
    return result;
}

bool pktinfo_refused(int error) { return error == WSAENETUNREACH || error == WSAEINVAL; }

namespace {

// The DAD state of `addr` on interface `ifindex`; IpDadStateInvalid when
// the table has no row of it.
NL_DAD_STATE dad_state(const MIB_UNICASTIPADDRESS_ROW* dad, unsigned long count, int ifindex, std::uint32_t addr) {
    for (unsigned long i = 0; i < count; ++i)
        if (static_cast<int>(dad[i].InterfaceIndex) == ifindex && dad[i].Address.Ipv4.sin_addr.s_addr == addr)
            return dad[i].DadState;
    return IpDadStateInvalid;
}

}  // namespace

HolderRows holder_rows(const MIB_IPADDRROW* rows, unsigned long count, const MIB_UNICASTIPADDRESS_ROW* dad,
                       unsigned long dad_count, std::uint32_t addr) {
    constexpr unsigned kNotBindable = MIB_IPADDR_DISCONNECTED | MIB_IPADDR_DELETED | MIB_IPADDR_TRANSIENT;
    HolderRows found{};
    for (unsigned long i = 0; i < dad_count; ++i)
        if (dad[i].Address.Ipv4.sin_addr.s_addr == addr && dad[i].DadState == IpDadStateDuplicate) {
            found.duplicate_ifindex = static_cast<int>(dad[i].InterfaceIndex);
            break;
        }
    for (unsigned long i = 0; i < count; ++i) {
        const MIB_IPADDRROW& row = rows[i];
        if (row.dwAddr != addr) continue;
        const int index = static_cast<int>(row.dwIndex);
        const NL_DAD_STATE state = dad_state(dad, dad_count, index, addr);
        const bool checked = state == IpDadStateInvalid || state == IpDadStatePreferred ||
                             state == IpDadStateDeprecated;
        if (found.ifindex == 0 && (row.wType & kNotBindable) == 0 && checked) {
            found.ifindex = index;
            found.mask = row.dwMask;
        } else if (found.other_ifindex == 0 && index != found.ifindex) {
            found.other_ifindex = index;
        }
    }
    // An unbindable row seen before the bindable one may have been taken
    // for the other holder: it is, unless it is the same interface.
    if (found.other_ifindex == found.ifindex) found.other_ifindex = 0;
    return found;
}

AddressHolders address_holders(std::uint32_t addr) {
    AddressHolders found{};
    const MIB_IPADDRTABLE* table = address_table();
    if (table == nullptr) return found;
    const MIB_UNICASTIPADDRESS_TABLE* dad = unicast_table();
    const HolderRows rows = holder_rows(table->table, table->dwNumEntries, dad != nullptr ? dad->Table : nullptr,
                                        dad != nullptr ? dad->NumEntries : 0, addr);
    found.ifindex = rows.ifindex;
    found.mask = rows.mask;
    found.other_ifindex = rows.other_ifindex;
    found.duplicate_ifindex = rows.duplicate_ifindex;
    if (found.ifindex != 0) interface_name(found.ifindex, found.name, sizeof found.name);
    if (found.other_ifindex != 0) interface_name(found.other_ifindex, found.other_name, sizeof found.other_name);
    if (found.duplicate_ifindex != 0)
        interface_name(found.duplicate_ifindex, found.duplicate_name, sizeof found.duplicate_name);
    return found;
}

NeighbourRow read_neighbour_row(NL_NEIGHBOR_STATE state, unsigned long last_reachable) {
    switch (state) {
        case NlnsReachable:
            return NeighbourRow{true, last_reachable > 0 ? static_cast<std::int64_t>(last_reachable) : -1};
        case NlnsStale:
        case NlnsDelay:
        case NlnsProbe:
        case NlnsPermanent:
            return NeighbourRow{true, -1};
        default:
            return NeighbourRow{false, -1};
    }
}

namespace {

bool older_table_forced = false;

using GetIpNetTable2Call = NETIO_STATUS(WINAPI*)(ADDRESS_FAMILY, PMIB_IPNET_TABLE2*);
using FreeMibTableCall = VOID(WINAPI*)(PVOID);

// GetIpNetTable2, found at run time; false where it is missing or fails.
bool neighbours_from_table2(int ifindex, NeighbourEntry* entries, int count) {
    static const HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll");
    static const auto get = iphlpapi != nullptr ? reinterpret_cast<GetIpNetTable2Call>(reinterpret_cast<void*>(
                                                      GetProcAddress(iphlpapi, "GetIpNetTable2")))
                                                : nullptr;
    static const auto release = iphlpapi != nullptr ? reinterpret_cast<FreeMibTableCall>(reinterpret_cast<void*>(
                                                          GetProcAddress(iphlpapi, "FreeMibTable")))
                                                    : nullptr;
    if (older_table_forced || get == nullptr || release == nullptr) return false;
    MIB_IPNET_TABLE2* table = nullptr;
    if (get(AF_INET, &table) != NO_ERROR || table == nullptr) return false;
    for (ULONG r = 0; r < table->NumEntries; ++r) {
        const MIB_IPNET_ROW2& row = table->Table[r];
        if (static_cast<int>(row.InterfaceIndex) != ifindex || row.PhysicalAddressLength != 6) continue;
        const NeighbourRow read = read_neighbour_row(row.State, row.ReachabilityTime.LastReachable);
        // Wine's rows of entries still being resolved say reachable, with
        // an address of all zeros.
        static constexpr std::uint8_t kNoAddress[6] = {};
        if (!read.resolved || std::memcmp(row.PhysicalAddress, kNoAddress, sizeof kNoAddress) == 0) continue;
        for (int i = 0; i < count; ++i) {
            if (row.Address.Ipv4.sin_addr.s_addr != entries[i].addr) continue;
            entries[i].state = Neighbour::kResolved;
            std::memcpy(entries[i].mac, row.PhysicalAddress, 6);
            entries[i].confirmed_ago_ms = read.confirmed_ago_ms;
        }
    }
    release(table);
    return true;
}

}  // namespace

void use_older_neighbour_table(bool older) { older_table_forced = older; }

// From the IPv4 neighbour (ARP) table, as arp -a shows it: GetIpNetTable2
// where there is one, which says when the device last confirmed its entry
// (see read_neighbour_row); else GetIpNetTable, which every Windows has, and
// which does not say it. There an entry being resolved, or one that failed,
// is marked invalid.
void neighbours(int ifindex, NeighbourEntry* entries, int count) {
    for (int i = 0; i < count; ++i) entries[i] = NeighbourEntry{entries[i].addr, Neighbour::kUnresolved, {}, -1};
    if (neighbours_from_table2(ifindex, entries, count)) return;
    alignas(8) static unsigned char room[64 * 1024];
    ULONG size = sizeof room;
    auto* table = reinterpret_cast<MIB_IPNETTABLE*>(room);
    const DWORD got = GetIpNetTable(table, &size, FALSE);
    if (got == ERROR_NO_DATA) return;
    if (got != NO_ERROR) {
        for (int i = 0; i < count; ++i) entries[i].state = Neighbour::kUnknown;
        return;
    }
    for (DWORD r = 0; r < table->dwNumEntries; ++r) {
        const MIB_IPNETROW& row = table->table[r];
        if (static_cast<int>(row.dwIndex) != ifindex) continue;
        // An entry still being resolved has no address yet: all zeros where
        // the table does not mark it invalid (Wine, from Linux's table).
        static constexpr std::uint8_t kNone[6] = {};
        if (row.dwType == MIB_IPNET_TYPE_INVALID || row.dwPhysAddrLen != 6 ||
            std::memcmp(row.bPhysAddr, kNone, sizeof kNone) == 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (row.dwAddr != entries[i].addr) continue;
            entries[i].state = Neighbour::kResolved;
            std::memcpy(entries[i].mac, row.bPhysAddr, 6);
        }
    }
}

int interface_of(std::uint32_t addr, char* name, int size) {
    const AddressHolders found = address_holders(addr);
    if (found.ifindex != 0) std::snprintf(name, static_cast<size_t>(size), "%s", found.name);
    return found.ifindex;
}

// Its alias, as the network settings show it ("Ethernet 2").
void interface_name(int index, char* name, int size) {
    NET_LUID luid{};
    wchar_t alias[IF_MAX_STRING_SIZE + 1];
    if (index > 0 && ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(index), &luid) == NO_ERROR &&
        ConvertInterfaceLuidToAlias(&luid, alias, sizeof alias / sizeof alias[0]) == NO_ERROR &&
        WideCharToMultiByte(CP_UTF8, 0, alias, -1, name, size, nullptr, nullptr) > 0)
        return;
    std::snprintf(name, static_cast<size_t>(size), index > 0 ? "interface %d" : "?", index);
}

void watch_requests() {
    SetConsoleCtrlHandler(note_stop, TRUE);
    host_stop = inherited_event(kHostStopVariable);
    host_reload = inherited_event(kHostReloadVariable);
    host_resume = inherited_event(kHostResumeVariable);
}

bool take_resume_notice() { return signalled(host_resume); }

bool stop_requested() {
    if (signalled(host_stop)) InterlockedExchange(&stop_asked, 1);
    return InterlockedCompareExchange(&stop_asked, 0, 0) != 0;
}

// At a console, a reload is a new start of the tool.
bool take_reload_request() { return signalled(host_reload); }

}  // namespace net
