// Text made into a fixed buffer, piece by piece, with the escapes of JSON
// and HTML: what the status file and page are written with.
#pragma once

#include <cstddef>

namespace lab {

class TextOut {
public:
    TextOut(char* out, std::size_t size) : out_(out), size_(size) {
        if (size_ > 0) out_[0] = '\0';
    }
    // printf-like; what does not fit marks the text cut.
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void add(const char* format, ...);
    // `s` as a JSON string, quotes included; bytes that are not UTF-8 become
    // U+FFFD, so that the file stays valid JSON whatever a name holds.
    void json(const char* s);
    // `s` with HTML's special characters as entities, and bytes that are not
    // UTF-8 as U+FFFD.
    void html(const char* s);
    // `s` for a terminal: control characters and bytes that are not UTF-8
    // escaped as the tool shows them (\t, \x1B), the rest as it is, so
    // that a line read from a file stays one line of text.
    void shown(const char* s);
    bool cut() const { return cut_; }
    std::size_t length() const { return at_; }

private:
    void put(const char* piece, std::size_t len);
    char* out_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool cut_ = false;
};

// The length of the UTF-8 sequence at `s` (1 to 4), or 0 when the bytes
// there are not one.
std::size_t utf8_sequence(const unsigned char* s);

}  // namespace lab
