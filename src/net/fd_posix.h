// The POSIX layer's handles are descriptors, and its address records are
// sockaddr_in. Internal to src/net/.
#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <climits>

#include "net/net.h"

namespace net {

// A handle that cannot be a descriptor fails the way a closed one does.
inline bool to_fd(Socket s, int* fd) {
    if (s < 0 || s > INT_MAX) {
        errno = EBADF;
        return false;
    }
    *fd = static_cast<int>(s);
    return true;
}

inline sockaddr_in to_system(const SockAddrIn& record) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = record.port;
    sa.sin_addr.s_addr = record.addr;
    return sa;
}

inline SockAddrIn from_system(const sockaddr_in& sa) {
    SockAddrIn record{};
    record.family = kAfInet;
    record.port = sa.sin_port;
    record.addr = sa.sin_addr.s_addr;
    return record;
}

}  // namespace net
