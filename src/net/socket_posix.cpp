// The platform layer over POSIX sockets: no library to start, error codes
// from errno, and a broadcast flag the size of an int.
#include "net/fd_posix.h"
#include "net/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {
namespace {

bool record_fits(int len) {
    if (len < static_cast<int>(sizeof(SockAddrIn))) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

int startup(std::uint16_t version, StartupRecord* record) {
    record->version = version;
    return 0;
}

void cleanup() {}

int last_error() { return errno; }

Socket udp_socket() { return ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

int bind(Socket s, const SockAddrIn* local, int local_len) {
    int fd;
    if (!to_fd(s, &fd) || !record_fits(local_len)) return -1;
    const sockaddr_in sa = to_system(*local);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int recvfrom(Socket s, std::uint8_t* buf, int capacity, int flags, SockAddrIn* from, int* from_len) {
    int fd;
    if (!to_fd(s, &fd) || !record_fits(*from_len)) return -1;
    sockaddr_in sa{};
    socklen_t sa_len = sizeof sa;
    ssize_t got;
    // A stop and continue of the process must not end the wait.
    do {
        got = ::recvfrom(fd, buf, static_cast<size_t>(capacity), flags,
                         reinterpret_cast<sockaddr*>(&sa), &sa_len);
    } while (got == -1 && errno == EINTR);
    if (got == -1) return -1;
    *from = from_system(sa);
    *from_len = sizeof(SockAddrIn);
    return static_cast<int>(got);
}

int sendto(Socket s, const std::uint8_t* buf, int len, int flags, const SockAddrIn* to, int to_len) {
    int fd;
    if (!to_fd(s, &fd) || !record_fits(to_len)) return -1;
    const sockaddr_in sa = to_system(*to);
    ssize_t sent;
    do {
        sent = ::sendto(fd, buf, static_cast<size_t>(len), flags,
                        reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (sent == -1 && errno == EINTR);
    return static_cast<int>(sent);
}

int connect(Socket s, const SockAddrIn* to, int to_len) {
    int fd;
    if (!to_fd(s, &fd) || !record_fits(to_len)) return -1;
    const sockaddr_in sa = to_system(*to);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

bool peer_answered(Socket s) {
    int fd;
    if (!to_fd(s, &fd)) return false;
    char byte;
    for (;;) {
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) != -1) continue;
        if (errno == EINTR) continue;
        // ECONNREFUSED: port unreachable; EHOSTUNREACH, ENETUNREACH: a
        // firewall's "prohibited", or this system's failed resolution.
        return errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH;
    }
}

int setsockopt_broadcast(Socket s) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    // Linux refuses a one-byte flag with EINVAL.
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void closesocket(Socket s) {
    int fd;
    if (to_fd(s, &fd)) ::close(fd);
}

void sleep_ms(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

}  // namespace net
