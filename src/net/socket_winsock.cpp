// The platform layer over Winsock 2.
#include "net/net.h"

#include <winsock2.h>
#include <windows.h>

namespace net {
namespace {

static_assert(sizeof(WSADATA) <= sizeof(StartupRecord::system), "room for the start-up record");
static_assert(sizeof(sockaddr_in) == sizeof(SockAddrIn));

sockaddr_in to_system(const SockAddrIn& record) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = record.port;
    sa.sin_addr.s_addr = record.addr;
    return sa;
}

SOCKET handle(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

int startup(std::uint16_t version, StartupRecord* record) {
    record->version = version;
    return WSAStartup(version, reinterpret_cast<WSADATA*>(record->system));
}

void cleanup() { WSACleanup(); }

int last_error() { return WSAGetLastError(); }

ErrorKind error_kind(int code) {
    switch (code) {
        case WSAEADDRINUSE: return ErrorKind::kInUse;
        case WSAEACCES: return ErrorKind::kDenied;
        case WSAEADDRNOTAVAIL: return ErrorKind::kAddressNotHere;
        default: return ErrorKind::kOther;
    }
}

Socket udp_socket() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

// A bind to a port of the tool's own choosing is a server's, to port 67:
// exclusive, as Microsoft advises for servers on well-known ports. Without
// it Windows lets another program bind the station address's port 67 after
// (or before) the tool binds every address's, and that program then gets
// the instruments' broadcasts: the bind now fails instead. A bind to any
// port (0) is for sending alone, and shares nothing.
int bind(Socket s, const SockAddrIn* local, int local_len) {
    const sockaddr_in sa = to_system(*local);
    if (local->port != 0) {
        const BOOL on = TRUE;
        if (::setsockopt(handle(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
            0)
            return -1;
    }
    return ::bind(handle(s), reinterpret_cast<const sockaddr*>(&sa), local_len);
}

int recvfrom(Socket s, std::uint8_t* buf, int capacity, int flags, SockAddrIn* from, int* from_len) {
    sockaddr_in sa{};
    int sa_len = sizeof sa;
    int got = ::recvfrom(handle(s), reinterpret_cast<char*>(buf), capacity, flags, reinterpret_cast<sockaddr*>(&sa),
                         &sa_len);
    // A datagram longer than the buffer arrives cut to it, as on Linux: Winsock
    // fills the buffer and the sender but reports the cut as a failure, which
    // would let one oversized foreign datagram end the run.
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) got = capacity;
    if (got == SOCKET_ERROR) return -1;
    from->family = kAfInet;
    from->port = sa.sin_port;
    from->addr = sa.sin_addr.s_addr;
    *from_len = sizeof(SockAddrIn);
    return got;
}

int sendto(Socket s, const std::uint8_t* buf, int len, int flags, const SockAddrIn* to, int to_len) {
    const sockaddr_in sa = to_system(*to);
    return ::sendto(handle(s), reinterpret_cast<const char*>(buf), len, flags,
                    reinterpret_cast<const sockaddr*>(&sa), to_len);
}

int connect(Socket s, const SockAddrIn* to, int to_len) {
    const sockaddr_in sa = to_system(*to);
    return ::connect(handle(s), reinterpret_cast<const sockaddr*>(&sa), to_len);
}

bool peer_answered(Socket s) {
    // Without a wait: the socket is made non-blocking, which nothing else
    // that uses it minds.
    u_long on = 1;
    if (::ioctlsocket(handle(s), FIONBIO, &on) != 0) return false;
    for (;;) {
        char byte;
        if (::recv(handle(s), &byte, 1, 0) != SOCKET_ERROR) continue;
        // Windows reports a port unreachable on a datagram socket as a
        // reset, a host or network unreachable (a firewall's "prohibited")
        // as the unreachables.
        const int error = WSAGetLastError();
        if (error == WSAECONNRESET || error == WSAECONNREFUSED || error == WSAEHOSTUNREACH ||
            error == WSAENETUNREACH)
            return true;
        if (error != WSAEMSGSIZE) return false;
    }
}

int setsockopt_broadcast(Socket s) {
    const char on = 1;  // Winsock takes a one-byte true
    return ::setsockopt(handle(s), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void closesocket(Socket s) { ::closesocket(handle(s)); }

// A socket is never a C runtime descriptor here: nothing can take a closed
// stream's place.
bool open_closed_standard_streams() { return false; }

void sleep_ms(unsigned ms) { Sleep(ms); }

}  // namespace net
