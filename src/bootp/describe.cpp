// What a client's BOOTREQUEST says of it: BOOTP or DHCP, its vendor class
// and host name, the address it holds. Read only as far as the datagram
// goes; a malformed option list ends the reading, not the program.
#include <cstring>

#include "bootp/bootp.h"

namespace bootp {

namespace {

void keep_text(const std::uint8_t* from, std::size_t len, char* into) {
    const std::size_t n = len < kShownTextSize - 1 ? len : kShownTextSize - 1;
    std::memcpy(into, from, n);
    into[n] = '\0';
}

}  // namespace

bool next_option(const std::uint8_t* datagram, std::size_t len, std::size_t* at, Option* option) {
    if (*at == 0) {
        if (len < kOptions || std::memcmp(datagram + kVend, kMagicCookie, sizeof kMagicCookie) != 0) return false;
        *at = kOptions;
    }
    while (*at < len && datagram[*at] == kOptPad) ++*at;
    if (*at + 1 >= len || datagram[*at] == kOptEnd) return false;
    const std::size_t size = datagram[*at + 1];
    if (*at + 2 + size > len) return false;  // runs past the datagram: read no further
    *option = Option{datagram[*at], datagram + *at + 2, size};
    *at += 2 + size;
    return true;
}

Asking describe_request(const std::uint8_t* datagram, std::size_t len) {
    Asking a{};
    a.is_request = is_bootrequest(datagram, len);
    std::memcpy(&a.ciaddr, datagram + kCiaddr, sizeof a.ciaddr);
    std::size_t at = 0;
    Option o;
    while (next_option(datagram, len, &at, &o)) {
        if (o.code == kOptDhcpMessageType && o.size >= 1) {
            a.dhcp = true;
            a.dhcp_type = o.value[0];
        }
        if (o.code == kOptVendorClass) {
            a.has_vendor_class = true;
            keep_text(o.value, o.size, a.vendor_class);
        }
        if (o.code == kOptHostName) {
            a.has_host_name = true;
            keep_text(o.value, o.size, a.host_name);
        }
    }
    return a;
}

}  // namespace bootp
