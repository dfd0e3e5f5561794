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

namespace {

// The areas options are read from, in order: the options field, then the
// file and server name fields where option 52 says they hold more (RFC 2131
// 4.1). A cursor in the server name field carries kInSname, for its end
// is where the file field begins.
constexpr std::size_t kFileEnd = kVend;
constexpr std::size_t kSnameEnd = kFile;
constexpr std::size_t kInSname = std::size_t{1} << 20;
constexpr std::uint8_t kOptOverload = 52;
constexpr std::uint8_t kOverloadFile = 1, kOverloadSname = 2;

// Option 52's value in the options field; 0 for none.
std::uint8_t overload_of(const std::uint8_t* datagram, std::size_t len) {
    for (std::size_t at = kOptions; at < len && datagram[at] != kOptEnd;) {
        if (datagram[at] == kOptPad) {
            ++at;
            continue;
        }
        if (at + 1 >= len || at + 2 + datagram[at + 1] > len) return 0;
        if (datagram[at] == kOptOverload && datagram[at + 1] >= 1) return datagram[at + 2];
        at += 2 + datagram[at + 1];
    }
    return 0;
}

}  // namespace

bool next_option(const std::uint8_t* datagram, std::size_t len, std::size_t* at, Option* option) {
    if (*at == 0) {
        if (len < kOptions || std::memcmp(datagram + kVend, kMagicCookie, sizeof kMagicCookie) != 0) return false;
        *at = kOptions;
    }
    for (;;) {
        const bool in_sname = *at >= kInSname;
        const std::size_t base = in_sname ? kInSname : 0;  // the cursor's flag, off the offset
        std::size_t pos = *at - base;
        const std::size_t end = in_sname ? kSnameEnd : pos >= kOptions ? len : kFileEnd;
        while (pos < end && datagram[pos] == kOptPad) ++pos;
        if (pos < end && datagram[pos] != kOptEnd) {
            if (pos + 1 >= end) return false;
            const std::size_t size = datagram[pos + 1];
            if (pos + 2 + size > end) return false;  // runs past its area: read no further
            *option = Option{datagram[pos], datagram + pos + 2, size};
            *at = base + pos + 2 + size;
            return true;
        }
        // This area is done: on to the next that option 52 names.
        const std::uint8_t overload = overload_of(datagram, len);
        if (!in_sname && *at >= kOptions && (overload & kOverloadFile) != 0)
            *at = kFile;
        else if (!in_sname && (overload & kOverloadSname) != 0)
            *at = kInSname + kSname;
        else
            return false;
    }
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
