// What the Winsock layer asks of Windows, as pure choices, so that what
// only a real Windows PC shows (which card a broadcast leaves by, a
// throttled process's timers) is guarded by tests under Wine. Windows only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>

// Windows 10 1803 on; older headers lack the name.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace net {

// Room for the one control message of a send: an IN_PKTINFO.
union PktinfoControl {
    char bytes[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    WSACMSGHDR align;
};

// The control message that has WSASendMsg send out of interface `ifindex`
// from `source` (network order): Microsoft documents IN_PKTINFO's
// ipi_ifindex as "the interface on which the packet should be sent" and
// ipi_addr as the source address, on a socket bound to 0.0.0.0 too. Unlike
// IP_UNICAST_IF, which is documented for unicast only, it holds for the
// limited broadcast, which Windows otherwise sends out of the card with the
// lowest-metric route: on a lab PC, the site's card. Its length in bytes.
int pktinfo_control(std::uint32_t source, int ifindex, PktinfoControl* control);

// The power-throttling states the tool asks for while time messages are
// due, one a call: neither its execution speed nor its timer resolution may
// be lowered, or a 15.6 ms tick moves a message to the next second. Asked
// apart, so that a Windows that refuses the timer flag (it came with
// Windows 11) still takes the execution speed's.
struct PowerOptOuts {
    PROCESS_POWER_THROTTLING_STATE each[2];
    const char* named[2];  // what each keeps, for the line that says it was refused
};
PowerOptOuts power_throttling_opt_outs();

// What a row of the neighbour table in its newer form (GetIpNetTable2's
// MIB_IPNET_ROW2) says: resolved or not, and how long ago the device
// confirmed it. Microsoft documents LastReachable thinly, as a time in
// milliseconds, in a union with LastUnreachable that the state chooses:
// it is read as the milliseconds since the last confirmation, and only in
// the reachable state (RFC 4861's, which a confirmation alone brings about).
// A 0 there proves nothing: Wine gives every row the reachable state with
// LastReachable 0, a stale entry too, which read literally would be a
// confirmation just now. Stale, delay and probe are resolved without a
// confirmation time; incomplete and unreachable are not resolved.
struct NeighbourRow {
    bool resolved;
    std::int64_t confirmed_ago_ms;  // -1 where the row does not say
};
NeighbourRow read_neighbour_row(NL_NEIGHBOR_STATE state, unsigned long last_reachable);

// Tests force the older table (GetIpNetTable), which says no confirmation
// time, to see the path taken where GetIpNetTable2 is missing.
void use_older_neighbour_table(bool older);

// Whether a send's error is the system's refusal of its IN_PKTINFO control
// message, which has it sent without one, the card picked otherwise: Wine
// hands the message to Linux, laid out otherwise there (10051); a system
// that takes none refuses it as invalid (10022). Any other error is the
// send's own, to report.
bool pktinfo_refused(int error);

}  // namespace net
