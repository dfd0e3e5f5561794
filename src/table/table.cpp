#include "table/table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config_rules.h"
#include "escape.h"
#include "file_names.h"

namespace lab {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Refuses line `number`: `what`, the field as given (escaped) if any, and
// `reason`. Returns false.
bool refuse(Refusal* refusal, int number, const char* what, const char* field, std::size_t len, const char* reason) {
    refusal->line = number;
    std::size_t at = 0;
    const std::size_t room = sizeof refusal->text;
    auto put = [&](const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n && at + 1 < room; ++i) refusal->text[at++] = s[i];
    };
    put(what, std::strlen(what));
    if (field != nullptr) {
        put(" \"", 2);
        char shown[kEscapedCharSize];
        for (std::size_t i = 0; i < len; ++i) put(shown, escape_char(static_cast<unsigned char>(field[i]), shown));
        put("\"", 1);
    }
    put(": ", 2);
    put(reason, std::strlen(reason));
    refusal->text[at] = '\0';
    return false;
}

// The table's text as UTF-8, as a Windows editor may have saved it: a UTF-8
// byte order mark is passed over, and UTF-16 with its mark, either way round
// (Notepad's "Unicode", PowerShell 5.1's >), is read as the UTF-8 it stands
// for. A line's number is the same either way.
struct Text {
    std::FILE* file;
    enum { kUtf8, kUtf16Le, kUtf16Be } encoding;
    unsigned char pending[4];  // bytes read ahead, or of one character's UTF-8
    int pending_at, pending_count;
    long unit_back;  // a UTF-16 unit read ahead and given back; -1 for none
};

Text open_text(std::FILE* file) {
    Text t{file, Text::kUtf8, {}, 0, 0, -1};
    while (t.pending_count < 3) {
        const int c = std::getc(file);
        if (c == EOF) break;
        t.pending[t.pending_count++] = static_cast<unsigned char>(c);
        const unsigned char* p = t.pending;
        if (t.pending_count == 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
            t.encoding = p[0] == 0xFF ? Text::kUtf16Le : Text::kUtf16Be;
            t.pending_count = 0;
            break;
        }
        if (t.pending_count == 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            t.pending_count = 0;
            break;
        }
    }
    return t;
}

// One UTF-16 code unit, or -1 at the end (half a unit included).
long next_unit(Text* t) {
    if (t->unit_back >= 0) {
        const long unit = t->unit_back;
        t->unit_back = -1;
        return unit;
    }
    const int a = std::getc(t->file);
    const int b = a == EOF ? EOF : std::getc(t->file);
    if (b == EOF) return -1;
    return t->encoding == Text::kUtf16Le ? b << 8 | a : a << 8 | b;
}

// The next byte of the text, or EOF.
int next_byte(Text* t) {
    if (t->pending_at < t->pending_count) return t->pending[t->pending_at++];
    if (t->encoding == Text::kUtf8) return std::getc(t->file);
    long code = next_unit(t);
    if (code < 0) return EOF;
    if (code >= 0xD800 && code <= 0xDBFF) {
        const long low = next_unit(t);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else {
            t->unit_back = low;  // half a pair: what follows it, a line end say, stays
            code = 0xFFFD;
        }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
        code = 0xFFFD;  // half a pair
    }
    unsigned char* out = t->pending;
    if (code < 0x80) return static_cast<int>(code);
    if (code < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | code >> 6);
        t->pending_count = 2;
    } else if (code < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | code >> 12);
        out[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
        t->pending_count = 3;
    } else {
        out[0] = static_cast<unsigned char>(0xF0 | code >> 18);
        out[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
        t->pending_count = 4;
    }
    out[t->pending_count - 1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    t->pending_at = 1;
    return out[0];
}

}  // namespace

bool add_line(Table* into, const std::uint8_t station[4], const char* line, std::size_t len, int number,
              Refusal* refusal) {
    if (const void* hash = std::memchr(line, '#', len)) len = static_cast<std::size_t>(static_cast<const char*>(hash) - line);

    // The fields: MAC ADDRESS NAME, and any more, only counted.
    const char* field[3] = {};
    std::size_t field_len[3] = {};
    int fields = 0;
    for (std::size_t i = 0; i < len;) {
        while (i < len && is_blank(line[i])) ++i;
        if (i == len) break;
        const std::size_t start = i;
        while (i < len && !is_blank(line[i])) ++i;
        if (fields < 3) {
            field[fields] = line + start;
            field_len[fields] = i - start;
        }
        ++fields;
    }
    if (fields == 0) return true;
    if (fields != 3) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "expected three fields, MAC ADDRESS NAME, separated by blanks, and found %d%s", fields,
                      fields > 3 ? " (a name cannot hold a blank or #)" : "");
        return refuse(refusal, number, "the line", nullptr, 0, reason);
    }

    Instrument in{};
    in.line = number;
    if (const char* reason = rules::parse_mac(field[0], field_len[0], in.mac))
        return refuse(refusal, number, "the hardware address", field[0], field_len[0], reason);
    const char* reason = rules::parse_ipv4(field[1], field_len[1], in.address);
    if (reason == nullptr) reason = rules::check_host_address(in.address);
    char pair_reason[256];
    if (reason == nullptr)
        reason = rules::check_address_pair(station, in.address, false, pair_reason, sizeof pair_reason);
    if (reason != nullptr) return refuse(refusal, number, "the address", field[1], field_len[1], reason);
    if (const char* why = rules::check_name(field[2], field_len[2]))
        return refuse(refusal, number, "the name", field[2], field_len[2], why);
    std::memcpy(in.address_text, field[1], field_len[1]);
    std::memcpy(in.name, field[2], field_len[2]);

    if (into->count == kMaxInstruments) {
        char why[96];
        std::snprintf(why, sizeof why, "at most %d instruments, as many as a /24 holds besides the station",
                      kMaxInstruments);
        return refuse(refusal, number, "one instrument too many", nullptr, 0, why);
    }
    for (int i = 0; i < into->count; ++i) {
        const Instrument& other = into->instruments[i];
        char why[128], shown[rules::kMacTextSize];
        if (std::memcmp(other.mac, in.mac, sizeof in.mac) == 0) {
            rules::format_mac(in.mac, shown);
            std::snprintf(why, sizeof why, "line %d has it already: expected each instrument once", other.line);
            return refuse(refusal, number, "the hardware address", shown, std::strlen(shown), why);
        }
        if (std::memcmp(other.address, in.address, sizeof in.address) == 0) {
            std::snprintf(why, sizeof why, "line %d's instrument has it already: expected an address for each",
                          other.line);
            return refuse(refusal, number, "the address", in.address_text, std::strlen(in.address_text), why);
        }
        if (std::memcmp(other.name, in.name, sizeof in.name) == 0) {
            std::snprintf(why, sizeof why, "line %d's instrument has it already: expected a name for each",
                          other.line);
            return refuse(refusal, number, "the name", in.name, std::strlen(in.name), why);
        }
    }
    into->instruments[into->count++] = in;
    return true;
}

namespace {

// A named pipe would block the reading until a writer comes, and a device
// may never end: a table is a file of its own. Looked at before it is opened.
bool plain_file(const char* path, Refusal* refusal) {
    const FileFacts facts = file_facts(path);
    if (facts.kind == FileFacts::Kind::kMissing || facts.kind == FileFacts::Kind::kPlain)
        return true;  // the open says why
    refusal->line = 0;
    const char* kind = facts.kind == FileFacts::Kind::kFolder ? "a folder"
                       : facts.kind == FileFacts::Kind::kPipe ? "a named pipe"
                                                              : "a device";
    std::snprintf(refusal->text, sizeof refusal->text, "expected a plain file that holds the table, and it is %s",
                  kind);
    return false;
}

}  // namespace

bool read_table(const char* path, const std::uint8_t station[4], Table* into, Refusal* refusal) {
    into->count = 0;
    if (!plain_file(path, refusal)) return false;
    std::FILE* file = open_file(path, "rb");
    if (file == nullptr) {
        refusal->line = 0;
        std::snprintf(refusal->text, sizeof refusal->text, "%s", std::strerror(errno));
        return false;
    }
    Text text = open_text(file);
    char line[kLineSize];
    int number = 0;
    bool good = true;
    for (int c = 0; good && c != EOF;) {
        std::size_t len = 0;
        ++number;
        while ((c = next_byte(&text)) != EOF && c != '\n') {
            if (len == sizeof line) {
                char why[64];
                std::snprintf(why, sizeof why, "expected at most %zu characters, and it is longer", sizeof line);
                good = refuse(refusal, number, "the line", nullptr, 0, why);
                break;
            }
            line[len++] = static_cast<char>(c);
        }
        if (good) good = add_line(into, station, line, len, number, refusal);
    }
    if (good && std::ferror(file)) {
        refusal->line = 0;
        std::snprintf(refusal->text, sizeof refusal->text, "%s", std::strerror(errno));
        good = false;
    }
    std::fclose(file);
    return good;
}

TableStamp table_stamp(const char* path) {
    const FileFacts facts = file_facts(path);
    return TableStamp{facts.size, facts.written_ns};
}

void refusal_line(const char* path, const Refusal& refusal, char (&out)[kRefusalLineSize]) {
    char where[16] = "";
    if (refusal.line > 0) std::snprintf(where, sizeof where, ":%d", refusal.line);
    std::snprintf(out, sizeof out, "%s%s: %s", path, where, refusal.text);
}

void table_of_one(const StationValues& station, Table* into) {
    Instrument in{};
    std::memcpy(in.mac, station.instrument_mac, sizeof in.mac);
    rules::parse_ipv4(station.instrument_address, std::strlen(station.instrument_address), in.address);
    std::snprintf(in.address_text, sizeof in.address_text, "%s", station.instrument_address);
    std::snprintf(in.name, sizeof in.name, "%s", station.instrument_name);
    into->count = 1;
    into->instruments[0] = in;
}

}  // namespace lab
