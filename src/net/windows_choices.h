// What the Winsock layer asks of Windows, as pure choices, so that what
// only a real Windows PC shows (which card a broadcast leaves by, a
// throttled process's timers) is guarded by tests under Wine. Windows only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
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

// The power-throttling state the tool asks for while time messages are
// due: neither its execution speed nor its timer resolution may be lowered,
// or a 15.6 ms tick moves a message to the next second.
PROCESS_POWER_THROTTLING_STATE power_throttling_opt_out();

}  // namespace net
