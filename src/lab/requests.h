// Port 67 of every address, as the lab and discovery listen on it: a client
// without an address sends to the limited broadcast.
#pragma once

#include "net/net.h"

namespace lab {

// Starts the socket library and binds a socket to port 67 of every address,
// reporting each datagram's arrival interface; with `replies`, it may also
// send broadcasts. Stops and reloads are watched for from then on. The
// socket, or net::kInvalidSocket after one line on standard output that
// says why.
net::Socket open_requests(bool replies);

}  // namespace lab
