#include "status/status_read.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "config_rules.h"

namespace lab {

namespace {

// A JSON value as the reader hands it on: a string (unescaped), a number,
// true, false or null. Objects and arrays are walked into.
enum class Kind { kString, kNumber, kTrue, kFalse, kNull };

constexpr int kDepth = 4;
struct Path {
    const char* key[kDepth];  // the object key at each level, or nullptr inside an array
    int index[kDepth];        // the array index at each level
    int depth;
};

struct Reader {
    const char* p;
    const char* end;
    ReadStatus* into;
    std::int64_t now_ms;
    const char* error;
    char keys[kDepth][64];  // the keys of the path being read
    char value[8192];

    bool fail(const char* why) {
        if (error == nullptr) error = why;
        return false;
    }
    void skip_space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    bool string(char* out, std::size_t size);
    bool value_at(Path& path);
    void take(const Path& path, Kind kind, const char* text);
};

void put_utf8(unsigned code, char* out, std::size_t size, std::size_t* at) {
    char bytes[4];
    std::size_t n;
    if (code < 0x80) bytes[0] = static_cast<char>(code), n = 1;
    else if (code < 0x800) bytes[0] = static_cast<char>(0xC0 | code >> 6), bytes[1] = static_cast<char>(0x80 | (code & 0x3F)), n = 2;
    else if (code < 0x10000)
        bytes[0] = static_cast<char>(0xE0 | code >> 12), bytes[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F)),
        bytes[2] = static_cast<char>(0x80 | (code & 0x3F)), n = 3;
    else
        bytes[0] = static_cast<char>(0xF0 | code >> 18), bytes[1] = static_cast<char>(0x80 | (code >> 12 & 0x3F)),
        bytes[2] = static_cast<char>(0x80 | (code >> 6 & 0x3F)), bytes[3] = static_cast<char>(0x80 | (code & 0x3F)),
        n = 4;
    for (std::size_t i = 0; i < n && *at + 1 < size; ++i) out[(*at)++] = bytes[i];
}

bool hex4(const char* s, unsigned* code) {
    *code = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = s[i];
        const unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
        if (d == 16) return false;
        *code = *code << 4 | d;
    }
    return true;
}

// A string at p (its opening quote), unescaped into `out`, cut to fit.
bool Reader::string(char* out, std::size_t size) {
    if (p >= end || *p != '"') return fail("a string was expected");
    ++p;
    std::size_t at = 0;
    while (p < end && *p != '"') {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) return fail("a control character in a string");
        if (c != '\\') {
            if (at + 1 < size) out[at++] = static_cast<char>(c);
            ++p;
            continue;
        }
        if (end - p < 2) return fail("a string is cut");
        const char e = p[1];
        p += 2;
        const char* simple = std::strchr("\"\\/bfnrt", e);
        if (e != 'u') {
            if (simple == nullptr || e == '\0') return fail("a bad escape in a string");
            const char plain[] = "\"\\/\b\f\n\r\t";
            if (at + 1 < size) out[at++] = plain[simple - "\"\\/bfnrt"];
            continue;
        }
        unsigned code;
        if (end - p < 4 || !hex4(p, &code)) return fail("a bad \\u escape in a string");
        p += 4;
        if (code >= 0xD800 && code < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            unsigned low;
            if (hex4(p + 2, &low) && low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
        }
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
        put_utf8(code, out, size, &at);
    }
    if (p >= end) return fail("a string is cut");
    ++p;
    out[at] = '\0';
    return true;
}

bool Reader::value_at(Path& path) {
    skip_space();
    if (p >= end) return fail("the text ends where a value was expected");
    if (*p == '{' || *p == '[') {
        const bool object = *p == '{';
        ++p;
        if (path.depth >= kDepth) return fail("nested too deep");
        const int level = path.depth++;
        skip_space();
        const char close = object ? '}' : ']';
        for (int i = 0; p < end && *p != close; ++i) {
            if (i > 0) {
                if (*p != ',') return fail("a comma was expected");
                ++p;
                skip_space();
            }
            path.index[level] = i;
            path.key[level] = nullptr;
            if (object) {
                if (!string(keys[level], sizeof keys[level])) return false;
                path.key[level] = keys[level];
                skip_space();
                if (p >= end || *p != ':') return fail("a colon was expected");
                ++p;
            }
            if (!value_at(path)) return false;
            skip_space();
        }
        if (p >= end) return fail("the text ends inside an object or array");
        ++p;
        --path.depth;
        return true;
    }
    if (*p == '"') {
        if (!string(value, sizeof value)) return false;
        take(path, Kind::kString, value);
        return true;
    }
    const char* start = p;
    while (p < end && std::strchr(",}] \t\r\n", *p) == nullptr) ++p;
    const std::size_t len = static_cast<std::size_t>(p - start);
    if (len == 0 || len >= 64) return fail("a value was expected");
    char word[64];
    std::memcpy(word, start, len);
    word[len] = '\0';
    Kind kind;
    if (std::strcmp(word, "true") == 0) kind = Kind::kTrue;
    else if (std::strcmp(word, "false") == 0) kind = Kind::kFalse;
    else if (std::strcmp(word, "null") == 0) kind = Kind::kNull;
    else {
        char* rest = nullptr;
        std::strtod(word, &rest);
        if (rest == nullptr || *rest != '\0' || !(word[0] == '-' || (word[0] >= '0' && word[0] <= '9')))
            return fail("a value is neither a string, a number, true, false nor null");
        kind = Kind::kNumber;
    }
    take(path, kind, word);
    return true;
}

bool is(const Path& path, int level, const char* key) {
    return path.depth > level && path.key[level] != nullptr && std::strcmp(path.key[level], key) == 0;
}

void copy(char* to, std::size_t size, Kind kind, const char* text) {
    std::snprintf(to, size, "%s", kind == Kind::kString ? text : "");
}

std::int64_t time_of(Kind kind, const char* text) {
    std::int64_t us = 0;
    if (kind != Kind::kString || !parse_iso_time(text, &us)) return 0;
    return us;
}

// As the status writes it, and as the table takes it.
bool parse_mac_text(const char* text, std::uint8_t* mac) {
    return rules::parse_mac(text, std::strlen(text), mac) == nullptr;
}

void Reader::take(const Path& path, Kind kind, const char* text) {
    Status& s = into->status;
    if (path.depth == 1 && is(path, 0, "written")) into->written_us = time_of(kind, text);
    if (path.depth == 1 && is(path, 0, "running")) into->running = kind == Kind::kTrue;
    if (path.depth == 1 && is(path, 0, "pid") && kind == Kind::kNumber) into->pid = std::strtol(text, nullptr, 10);
    if (path.depth == 2 && is(path, 0, "station")) {
        const char* key = path.key[1];
        if (key == nullptr) return;
        if (std::strcmp(key, "version") == 0) copy(s.version, sizeof s.version, kind, text);
        else if (std::strcmp(key, "started") == 0) s.started_us = time_of(kind, text);
        else if (std::strcmp(key, "address") == 0) copy(s.address, sizeof s.address, kind, text);
        else if (std::strcmp(key, "interface") == 0) copy(s.interface, sizeof s.interface, kind, text);
        else if (std::strcmp(key, "clock_synchronised") == 0)
            s.clock = kind == Kind::kTrue ? 1 : kind == Kind::kFalse ? 0 : kClockUnknown;
        else if (std::strcmp(key, "isolated_network") == 0) s.isolated_network = kind == Kind::kTrue;
        else if (std::strcmp(key, "table") == 0) copy(s.table_path, sizeof s.table_path, kind, text);
        else if (std::strcmp(key, "table_read") == 0) s.table_read_us = time_of(kind, text);
        else if (std::strcmp(key, "strangers_last_hour") == 0 && kind == Kind::kNumber)
            s.strangers.add(now_ms, std::strtol(text, nullptr, 10));
        else if (std::strcmp(key, "passed_over_last_hour") == 0 && kind == Kind::kNumber)
            s.passed.add(now_ms, std::strtol(text, nullptr, 10));
        else if (std::strcmp(key, "time_server") == 0) {
            for (TimeServing t : {TimeServing::kOff, TimeServing::kAnswering, TimeServing::kHeld})
                if (kind == Kind::kString && std::strcmp(text, time_serving_name(t)) == 0) s.time_server = t;
        } else if (std::strcmp(key, "time_server_holder") == 0) copy(s.time_holder, sizeof s.time_holder, kind, text);
        else if (std::strcmp(key, "time_stratum") == 0 && kind == Kind::kNumber)
            s.time_stratum = static_cast<int>(std::strtol(text, nullptr, 10));
        else if (std::strcmp(key, "time_requests_unlisted") == 0 && kind == Kind::kNumber)
            s.time_requests_unlisted = std::strtol(text, nullptr, 10);
    }
    if (path.depth == 3 && is(path, 0, "instruments") && path.key[2] != nullptr) {
        const int i = path.index[1];
        if (i >= kMaxInstruments) return;
        if (i >= into->table.count) {
            for (int k = into->table.count; k <= i; ++k) {
                into->table.instruments[k] = Instrument{};
                s.instruments[k] = InstrumentStatus{};
            }
            into->table.count = s.count = i + 1;
        }
        Instrument& in = into->table.instruments[i];
        InstrumentStatus& is_ = s.instruments[i];
        const char* key = path.key[2];
        if (std::strcmp(key, "name") == 0) copy(in.name, sizeof in.name, kind, text);
        else if (std::strcmp(key, "mac") == 0) parse_mac_text(text, in.mac);
        else if (std::strcmp(key, "address") == 0) copy(in.address_text, sizeof in.address_text, kind, text);
        else if (std::strcmp(key, "state") == 0) {
            for (int st = 0; st < static_cast<int>(State::kStates); ++st)
                if (std::strcmp(text, state_name(static_cast<State>(st))) == 0) is_.state = static_cast<State>(st);
        } else if (std::strcmp(key, "last_asked") == 0) is_.last_asked_us = time_of(kind, text);
        else if (std::strcmp(key, "asked_by") == 0) {
            for (int h = 0; h <= 8; ++h)
                if (std::strcmp(text, asked_name(static_cast<std::uint8_t>(h))) == 0) is_.asked_how = static_cast<std::uint8_t>(h);
        } else if (std::strcmp(key, "time_messages_sent") == 0 && kind == Kind::kNumber) {
            const long n = std::strtol(text, nullptr, 10);
            is_.time_messages = static_cast<std::uint8_t>(n < 0 ? 0 : n > 3 ? 3 : n);
        } else if (std::strcmp(key, "last_time_message") == 0) is_.last_second = time_of(kind, text) / 1000000;
        else if (std::strcmp(key, "other_mac") == 0) is_.other_known = kind == Kind::kString && parse_mac_text(text, is_.other_mac);
        else if (std::strcmp(key, "problem") == 0) copy(is_.problem, sizeof is_.problem, kind, text);
        else if (std::strcmp(key, "time_requests") == 0 && kind == Kind::kNumber)
            is_.time_requests = std::strtol(text, nullptr, 10);
        else if (std::strcmp(key, "last_time_request") == 0) is_.last_time_request_us = time_of(kind, text);
    }
    if (path.depth == 3 && is(path, 0, "strangers") && path.key[2] != nullptr) {
        const int i = path.index[1];
        if (i >= kStrangersKept) return;
        if (i >= s.stranger_count) {
            for (int k = s.stranger_count; k <= i; ++k) s.stranger[k] = Stranger{};
            s.stranger_count = i + 1;
        }
        Stranger& st = s.stranger[i];
        const char* key = path.key[2];
        if (std::strcmp(key, "mac") == 0) parse_mac_text(text, st.mac);
        else if (std::strcmp(key, "asked_by") == 0) {
            for (int h = 0; h <= 8; ++h)
                if (std::strcmp(text, asked_name(static_cast<std::uint8_t>(h))) == 0) st.asked_how = static_cast<std::uint8_t>(h);
        } else if (std::strcmp(key, "requests") == 0 && kind == Kind::kNumber) st.count = std::strtol(text, nullptr, 10);
        else if (std::strcmp(key, "last_asked") == 0) st.last_asked_us = time_of(kind, text);
        else if (std::strcmp(key, "table_line") == 0) copy(st.table_line, sizeof st.table_line, kind, text);
    }
    if (path.depth == 2 && is(path, 0, "log") && kind == Kind::kString) s.log.add(text);
}

bool digits(const char* s, int n, int* out) {
    *out = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        *out = *out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

bool parse_iso_time(const char* text, std::int64_t* wall_us) {
    int y, mo, d, h, mi, s;
    if (std::strlen(text) != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z' || !digits(text, 4, &y) || !digits(text + 5, 2, &mo) ||
        !digits(text + 8, 2, &d) || !digits(text + 11, 2, &h) || !digits(text + 14, 2, &mi) ||
        !digits(text + 17, 2, &s) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    // Days from the civil date (proleptic Gregorian), the inverse of iso_time's.
    const int yy = y - (mo <= 2);
    const int era = yy / 400;
    const int yoe = yy - era * 400;
    const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    *wall_us = ((days * 86400) + h * 3600 + mi * 60 + s) * 1000000;
    return true;
}

bool read_status(const char* text, std::size_t len, std::int64_t now_ms, ReadStatus* into, char* why,
                 std::size_t why_size) {
    static Reader r;
    std::memset(into, 0, sizeof *into);
    start_status(&into->status, 0);
    into->status.clock = kClockUnknown;
    r = Reader{};
    r.p = text;
    r.end = text + len;
    r.into = into;
    r.now_ms = now_ms;
    Path path{};
    bool ok = r.value_at(path);
    r.skip_space();
    if (ok && r.p != r.end) ok = r.fail("more follows the status");
    if (ok && (into->status.address[0] == '\0' || into->status.version[0] == '\0'))
        ok = r.fail("it has no station");
    if (!ok) std::snprintf(why, why_size, "%s", r.error != nullptr ? r.error : "it cannot be read");
    return ok;
}

}  // namespace lab
