// Which row of Windows' UDP table holds a port: a pure choice over the rows,
// so that what only a real Windows shows (a DHCP server on the station
// address beside a socket of every address) is tested. Windows only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdint>

namespace net {

// The process that holds UDP `port` (network order) on `addr` (network
// order): a row of that very address first, then one of every address;
// for `addr` 0, any row of the port. 0 for none.
inline unsigned long udp_owner(const MIB_UDPROW_OWNER_PID* rows, unsigned long count, std::uint32_t addr,
                               std::uint16_t port) {
    unsigned long any = 0;
    for (unsigned long i = 0; i < count; ++i) {
        const MIB_UDPROW_OWNER_PID& row = rows[i];
        if (static_cast<std::uint16_t>(row.dwLocalPort) != port) continue;
        if (addr == 0 || row.dwLocalAddr == addr) return row.dwOwningPid;
        if (row.dwLocalAddr == 0 && any == 0) any = row.dwOwningPid;
    }
    return any;
}

}  // namespace net
