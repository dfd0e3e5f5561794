#include "escape.h"

#include <cstdio>

std::size_t escape_char(unsigned char c, char* out) {
    const char* named = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
    if (named != nullptr) {
        out[0] = named[0];
        out[1] = named[1];
        return 2;
    }
    if (c < 0x20 || c >= 0x7f) return static_cast<std::size_t>(std::snprintf(out, kEscapedCharSize, "\\x%02X", c));
    out[0] = static_cast<char>(c);
    return 1;
}

void write_escaped(std::FILE* out, const char* text, std::size_t len) {
    char shown[kEscapedCharSize];
    for (std::size_t i = 0; i < len; ++i)
        std::fwrite(shown, 1, escape_char(static_cast<unsigned char>(text[i]), shown), out);
}
