// How a text the user gave is shown in a one-line message: control
// characters escaped (\t, \n, \r, \xHH), everything else as it is, so that
// whatever was typed, the message stays one line.
#pragma once

#include <cstddef>

// Writes the shown form of `c` into `out` (room for kEscapedCharSize) and
// returns its length.
constexpr std::size_t kEscapedCharSize = 5;
std::size_t escape_char(unsigned char c, char* out);
