// What the POSIX socket layer and the tests' fake of it share: the meaning
// of an error code, and the standard streams.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "net/net.h"

namespace net {

ErrorKind error_kind(int code) {
    switch (code) {
        case EADDRINUSE: return ErrorKind::kInUse;
        case EACCES:
        case EPERM: return ErrorKind::kDenied;
        case EADDRNOTAVAIL: return ErrorKind::kAddressNotHere;
        default: return ErrorKind::kOther;
    }
}

// A closed stream is a free descriptor, and the next socket would take it:
// the console would write into the network.
bool open_closed_standard_streams() {
    bool output_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: the lower ones are open.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened != -1) close(opened);
        if (fd == STDOUT_FILENO) output_closed = true;
    }
    return output_closed;
}

}  // namespace net
