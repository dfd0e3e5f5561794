#include "status/text_out.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "escape.h"

namespace lab {

void TextOut::put(const char* piece, std::size_t len) {
    if (cut_ || at_ + len >= size_) {
        cut_ = true;
        return;
    }
    std::memcpy(out_ + at_, piece, len);
    at_ += len;
    out_[at_] = '\0';
}

void TextOut::add(const char* format, ...) {
    if (cut_) return;
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out_ + at_, size_ - at_, format, args);
    va_end(args);
    if (n < 0 || at_ + static_cast<std::size_t>(n) >= size_) {
        cut_ = true;
        out_[at_] = '\0';
        return;
    }
    at_ += static_cast<std::size_t>(n);
}

std::size_t utf8_sequence(const unsigned char* s) {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned int least;
    if ((c & 0xE0) == 0xC0) len = 2, least = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, least = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, least = 0x10000;
    else return 0;
    unsigned int code = c & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (s[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

void TextOut::json(const char* s) {
    put("\"", 1);
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const std::size_t len = utf8_sequence(p);
        char esc[8];
        if (len == 0) {
            put("\\ufffd", 6);
            ++p;
            continue;
        }
        if (*p == '"' || *p == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(*p);
            put(esc, 2);
        } else if (*p < 0x20 || *p == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04x", *p);
            put(esc, 6);
        } else {
            put(reinterpret_cast<const char*>(p), len);
        }
        p += len;
    }
    put("\"", 1);
}

void TextOut::shown(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const std::size_t len = utf8_sequence(p);
        if (len == 0 || *p < 0x20 || *p == 0x7F) {
            char esc[kEscapedCharSize];
            put(esc, escape_char(*p, esc));
            ++p;
            continue;
        }
        put(reinterpret_cast<const char*>(p), len);
        p += len;
    }
}

void TextOut::html(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const std::size_t len = utf8_sequence(p);
        if (len == 0) {
            put("\xEF\xBF\xBD", 3);
            ++p;
            continue;
        }
        switch (*p) {
            case '&': put("&amp;", 5); break;
            case '<': put("&lt;", 4); break;
            case '>': put("&gt;", 4); break;
            case '"': put("&quot;", 6); break;
            case '\'': put("&#39;", 5); break;
            default:
                if (*p < 0x20 || *p == 0x7F) put("\xEF\xBF\xBD", 3);
                else put(reinterpret_cast<const char*>(p), len);
        }
        p += len;
    }
}

}  // namespace lab
