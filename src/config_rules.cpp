#include "config_rules.h"

#include <cstdio>

namespace rules {

namespace {

constexpr char kExpectedIpv4[] =
    "expected an IPv4 address as four decimal numbers 0 to 255 without leading zeros, such as 10.1.1.100";
constexpr char kExpectedMac[] =
    "expected six hexadecimal bytes, all separated by \":\" or all by \"-\", such as 00:01:E6:02:E4:51";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::size_t trimmed_length(const char* text) {
    std::size_t len = 0;
    while (text[len] != '\0') ++len;
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\r')) --len;
    return len;
}

const char* parse_ipv4(const char* text, std::size_t len, std::uint8_t octets[4]) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at == len || text[at] != '.') return kExpectedIpv4;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        while (at < len && is_digit(text[at]) && at - start < 3) value = value * 10 + unsigned(text[at++] - '0');
        const std::size_t digits = at - start;
        // Leading zeros are refused: the address conversion reads them as octal.
        if (digits == 0 || (digits > 1 && text[start] == '0') || value > 255) return kExpectedIpv4;
        octets[i] = static_cast<std::uint8_t>(value);
    }
    return at == len ? nullptr : kExpectedIpv4;
}

const char* check_host_address(const std::uint8_t octets[4]) {
    const bool all_zero = (octets[0] | octets[1] | octets[2] | octets[3]) == 0;
    const bool all_ones = (octets[0] & octets[1] & octets[2] & octets[3]) == 255;
    if (all_zero || all_ones)
        return "expected a host address, such as 10.1.1.100: the unset and the broadcast address name no host";
    if (octets[0] == 0)
        return "expected a host address, such as 10.1.1.100: 0.x.x.x addresses stand for this network, not a host";
    if (octets[0] == 127)
        return "expected a host address, such as 10.1.1.100: a loopback address never reaches the instrument";
    if (octets[0] >= 224 && octets[0] <= 239)
        return "expected a host address, such as 10.1.1.100: a multicast address names a group, not a host";
    if (octets[0] >= 240) return "expected a host address, such as 10.1.1.100: 240.0.0.0/4 is reserved";
    if (octets[3] == 0 || octets[3] == 255)
        return "expected a host address, such as 10.1.1.100: it is the network or broadcast address of its /24 "
               "(the subnet mask handed out is 255.255.255.0)";
    return nullptr;
}

const char* check_address_pair(const std::uint8_t station[4], const std::uint8_t instrument[4], bool named_station,
                               char* buf, std::size_t size) {
    const char* other = named_station ? "the instrument address" : "the station address";
    const std::uint8_t* other_octets = named_station ? instrument : station;
    if (station[0] == instrument[0] && station[1] == instrument[1] && station[2] == instrument[2]) {
        if (station[3] != instrument[3]) return nullptr;
        std::snprintf(buf, size,
                      "expected an address other than %s: the instrument and this computer cannot share one", other);
        return buf;
    }
    std::snprintf(buf, size,
                  "expected an address in %s's network %u.%u.%u.0/24: the reply's subnet mask is fixed at "
                  "255.255.255.0, so the instrument would get a server and gateway off its own subnet",
                  other, other_octets[0], other_octets[1], other_octets[2]);
    return buf;
}

const char* parse_mac(const char* text, std::size_t len, std::uint8_t bytes[6]) {
    if (len != 17) return kExpectedMac;
    for (int i = 0; i < 6; ++i) {
        const char* at = text + 3 * i;
        const int high = hex_value(at[0]);
        const int low = hex_value(at[1]);
        // One separator throughout: a mix is more likely a typing slip than a MAC.
        if (high < 0 || low < 0 || (i > 0 && at[-1] != text[2]) || (text[2] != ':' && text[2] != '-'))
            return kExpectedMac;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (bytes[0] & 1)
        return "expected the address of one network card: the lowest bit of the first byte is set, so this is a "
               "group (multicast) address";
    if ((bytes[0] | bytes[1] | bytes[2] | bytes[3] | bytes[4] | bytes[5]) == 0)
        return "expected the address of one network card: an all-zero address would match any short or empty "
               "datagram";
    return nullptr;
}

void format_mac(const std::uint8_t bytes[6], char* out) {
    std::snprintf(out, kMacTextSize, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
}

const char* check_name(const char* text, std::size_t len) {
    bool printable = true;
    for (std::size_t i = 0; i < len; ++i) printable = printable && text[i] >= ' ' && text[i] <= '~';
    if (len != 6 || !printable)
        return "expected exactly six printable ASCII characters: the reply carries the host name in exactly six bytes";
    return nullptr;
}

}  // namespace rules
