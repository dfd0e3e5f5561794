// The POSIX layer's handles are descriptors. Internal to src/net/.
#pragma once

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

}  // namespace net
