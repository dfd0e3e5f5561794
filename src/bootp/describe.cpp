// What a client's BOOTREQUEST says of it: BOOTP or DHCP, its vendor class
// and host name, the address it holds. Read only as far as the datagram
// goes; a malformed option list ends the reading, not the program.
#include <cstring>

#include "bootp/bootp.h"

namespace bootp {

namespace {

constexpr std::uint8_t kMagicCookie[4] = {99, 130, 83, 99};

void keep_text(const std::uint8_t* from, std::size_t len, char* into) {
    const std::size_t n = len < kShownTextSize - 1 ? len : kShownTextSize - 1;
    std::memcpy(into, from, n);
    into[n] = '\0';
}

}  // namespace

Asking describe_request(const std::uint8_t* datagram, std::size_t len) {
    Asking a{};
    a.is_request = is_bootrequest(datagram, len);
    std::memcpy(&a.ciaddr, datagram + kCiaddr, sizeof a.ciaddr);
    if (len < kOptions || std::memcmp(datagram + kVend, kMagicCookie, sizeof kMagicCookie) != 0) return a;
    for (std::size_t at = kOptions; at < len;) {
        const std::uint8_t code = datagram[at++];
        if (code == kOptEnd) break;
        if (code == kOptPad) continue;
        if (at >= len) break;
        const std::size_t size = datagram[at++];
        if (at + size > len) break;  // runs past the datagram: read no further
        const std::uint8_t* value = datagram + at;
        if (code == kOptDhcpMessageType && size >= 1) {
            a.dhcp = true;
            a.dhcp_type = value[0];
        }
        if (code == kOptVendorClass) {
            a.has_vendor_class = true;
            keep_text(value, size, a.vendor_class);
        }
        if (code == kOptHostName) {
            a.has_host_name = true;
            keep_text(value, size, a.host_name);
        }
        at += size;
    }
    return a;
}

}  // namespace bootp
