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

// Whether a send's error is the system's refusal of its IN_PKTINFO control
// message, which has it sent without one, the card picked otherwise: Wine
// hands the message to Linux, laid out otherwise there (10051); a system
// that takes none refuses it as invalid (10022). Any other error is the
// send's own, to report.
bool pktinfo_refused(int error);

}  // namespace net
