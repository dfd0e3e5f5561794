// How a text the user gave is shown in a one-line message: control
// characters and bytes above 0x7E escaped (\t, \n, \r, \xHH), printable
// ASCII as it is, so that whatever was typed, the message stays one line of
// plain text (an invisible byte order mark shows as \xEF\xBB\xBF).
#pragma once

#include <cstddef>
#include <cstdio>

// Writes the shown form of `c` into `out` (room for kEscapedCharSize) and
// returns its length.
constexpr std::size_t kEscapedCharSize = 5;
std::size_t escape_char(unsigned char c, char* out);

// Writes `len` bytes of `text` to `out` in their shown form.
void write_escaped(std::FILE* out, const char* text, std::size_t len);
