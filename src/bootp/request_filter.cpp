// Which datagram on port 67 is the instrument's request, and which any client's.
#include <cstring>

#include "bootp/bootp.h"
#include "net/net.h"

namespace bootp {

bool is_instrument_request(const std::uint8_t* datagram, std::uint32_t sender_addr, const std::uint8_t* mac) {
    const bool hardware_matches = std::memcmp(datagram + kChaddr, mac, kMacLen) == 0;
    const bool from_unset_address = sender_addr == net::inet_addr("0.0.0.0");
    return hardware_matches && from_unset_address;
}

bool is_bootrequest(const std::uint8_t* datagram, std::size_t len) {
    return len >= kHeaderSize && datagram[kOp] == 1 && datagram[kHtype] == 1 && datagram[kHtype + 1] == kMacLen;
}

}  // namespace bootp
