// What a station configuration must be, wherever its values come from: the
// build's cache variables (cmake/StationConfig.cmake holds the same rules,
// word for word) or a run's options. Pure functions over text, no heap.
//
// Each check returns nullptr for a good value, or the reason it is refused:
// what was expected, and why.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rules {

// The length of `text` without its trailing blanks, tabs and carriage
// returns, which a build's cache drops too.
std::size_t trimmed_length(const char* text);

// Four decimal numbers 0 to 255 without leading zeros, into `octets`.
const char* parse_ipv4(const char* text, std::size_t len, std::uint8_t octets[4]);

// An address that a host of the instrument's /24 can hold and be sent to.
const char* check_host_address(const std::uint8_t octets[4]);

// The two addresses together: different, and in one /24. `named_station`
// says which of the two the message names; the reason speaks of the other,
// whose network goes into `buf`.
const char* check_address_pair(const std::uint8_t station[4], const std::uint8_t instrument[4], bool named_station,
                               char* buf, std::size_t size);

// Six hexadecimal bytes with ":" or "-" between them, of one network card,
// into `bytes`.
const char* parse_mac(const char* text, std::size_t len, std::uint8_t bytes[6]);

// A hardware address as every message shows it, 00:01:E6:02:E4:51, into
// `out` (kMacTextSize bytes).
constexpr std::size_t kMacTextSize = 18;
void format_mac(const std::uint8_t bytes[6], char* out);

// Exactly six printable ASCII characters.
const char* check_name(const char* text, std::size_t len);

}  // namespace rules
