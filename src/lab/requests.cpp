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

net::Socket open_requests(bool replies, bool* held) {
    if (net::startup(net::kWinsockVersion, &library) != 0)
        return refused("station: the socket library cannot start (error code %d)\n");
    const net::Socket s = net::udp_socket();
    const net::SockAddrIn any{net::kAfInet, net::hton16(bootp::kServerPort), 0, {}};
    if (s == net::kInvalidSocket || net::enable_arrival_interface(s) == -1 ||
        (replies && net::setsockopt_broadcast(s) == -1) || net::bind(s, &any, sizeof any) == -1) {
        const int error = net::last_error();
        if (s != net::kInvalidSocket) net::closesocket(s);
        if (held != nullptr && net::error_kind(error) == net::ErrorKind::kInUse) {
            *held = true;
            net::watch_requests();
            return net::kInvalidSocket;
        }
        std::printf("station: port 67 cannot be bound (error code %d): station --check says why\n", error);
        std::fflush(stdout);
        return net::kInvalidSocket;
    }
    net::watch_requests();
    return s;
}

net::Socket open_requests_on_card(int ifindex, std::uint32_t addr, int* error) {
    const net::Socket s = net::udp_socket();
    if (s == net::kInvalidSocket) {
        *error = net::last_error();
        return s;
    }
    if (net::enable_arrival_interface(s) == -1 || net::setsockopt_broadcast(s) == -1 ||
        net::bind_on_card(s, ifindex, addr, bootp::kServerPort) == -1) {
        *error = net::last_error();
        net::closesocket(s);
        return net::kInvalidSocket;
    }
    return s;
}

}  // namespace lab
