// Port 67 of every address, as the lab and discovery listen on it: a client
// without an address sends to the limited broadcast.
#pragma once

#include "net/net.h"

namespace lab {

// Starts the socket library and binds a socket to port 67 of every address,
// reporting each datagram's arrival interface; with `replies`, it may also
// send broadcasts. Stops and reloads are watched for from then on. The
// socket, or net::kInvalidSocket after one line on standard output that
// says why; with `held`, a port that another program holds is no failure
// to say: *held is set instead, and a lab listens on its card alone
// (open_requests_on_card).
net::Socket open_requests(bool replies, bool* held = nullptr);

// Binds a socket that may send broadcasts to port 67 of the card `ifindex`
// alone, which holds the station address `addr`, reporting each datagram's
// arrival interface: beside a program that holds the port of every address
// for another card. The socket, or net::kInvalidSocket with the error code
// in *error.
net::Socket open_requests_on_card(int ifindex, std::uint32_t addr, int* error);

}  // namespace lab
