#include "lab/requests.h"

#include <cstdio>

#include "bootp/bootp.h"

namespace lab {

namespace {

net::StartupRecord library;

net::Socket refused(const char* format) {
    std::printf(format, net::last_error());
    std::fflush(stdout);
    return net::kInvalidSocket;
}

}  // namespace

net::Socket open_requests(bool replies) {
    if (net::startup(net::kWinsockVersion, &library) != 0)
        return refused("station: the socket library cannot start (error code %d)\n");
    const net::Socket s = net::udp_socket();
    const net::SockAddrIn any{net::kAfInet, net::hton16(bootp::kServerPort), 0, {}};
    if (s == net::kInvalidSocket || net::enable_arrival_interface(s) == -1 ||
        (replies && net::setsockopt_broadcast(s) == -1) || net::bind(s, &any, sizeof any) == -1)
        return refused("station: port 67 cannot be bound (error code %d): station --check says why\n");
    net::watch_requests();
    return s;
}

}  // namespace lab
