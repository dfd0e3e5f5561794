// The Windows Time service's word on the clock, read and judged.
#include "net/time_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace net {

namespace {

// Room for w32tm's status, read from UTF-16 where it was written so.
constexpr std::size_t kStatusRoom = 4096;

// The text as single bytes: UTF-16 (little-endian, with or without its
// mark) by its low bytes, which hold every digit and hex letter read here.
std::size_t narrow(const char* text, std::size_t size, char* out) {
    const bool utf16 = size >= 2 && (text[1] == '\0' || (static_cast<unsigned char>(text[0]) == 0xFF &&
                                                         static_cast<unsigned char>(text[1]) == 0xFE));
    std::size_t n = 0;
    for (std::size_t i = utf16 ? (text[1] == '\0' ? 0 : 2) : 0; i < size && n + 1 < kStatusRoom; i += utf16 ? 2 : 1) {
        if (text[i] == '\0') continue;
        out[n++] = text[i];
    }
    out[n] = '\0';
    return n;
}

// The value of line `number` (from 1): what follows its first colon, spaces
// skipped. nullptr when there is no such line or colon.
const char* value_of_line(const char* text, int number, const char** end) {
    const char* line = text;
    for (int i = 1; i < number; ++i) {
        while (*line != '\0' && *line != '\n') ++line;
        if (*line == '\0') return nullptr;
        ++line;
    }
    const char* line_end = line;
    while (*line_end != '\0' && *line_end != '\n') ++line_end;
    const char* value = line;
    while (value < line_end && *value != ':') ++value;
    if (value == line_end) return nullptr;
    ++value;
    while (value < line_end && *value == ' ') ++value;
    while (line_end > value && (line_end[-1] == '\r' || line_end[-1] == ' ')) --line_end;
    *end = line_end;
    return value;
}

// A whole number leading the value of line `number`, within [low, high].
bool number_on_line(const char* text, int number, long low, long high, int* out) {
    const char* end = nullptr;
    const char* value = value_of_line(text, number, &end);
    if (value == nullptr || value == end) return false;
    char* after = nullptr;
    const long n = std::strtol(value, &after, 10);
    if (after == value || n < low || n > high) return false;
    *out = static_cast<int>(n);
    return true;
}

// Seconds with a decimal point or comma leading the value of line
// `number`, in microseconds; -1 where there are none.
std::int64_t seconds_on_line(const char* text, int number) {
    const char* end = nullptr;
    const char* value = value_of_line(text, number, &end);
    if (value == nullptr) return -1;
    std::int64_t us = 0;
    const char* c = value;
    for (; c < end && *c >= '0' && *c <= '9'; ++c) {
        if (us > 100000000) return -1;  // a day and more is no distance
        us = us * 10 + (*c - '0');
    }
    if (c == value) return -1;
    us *= 1000000;
    if (c < end && (*c == '.' || *c == ',')) {
        std::int64_t scale = 100000;
        for (++c; c < end && *c >= '0' && *c <= '9'; ++c, scale /= 10) us += (*c - '0') * scale;
    }
    return us;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool read_w32tm_status(const char* text, std::size_t size, W32tmStatus* out) {
    char plain[kStatusRoom];
    narrow(text, size, plain);
    W32tmStatus status{};
    if (!number_on_line(plain, 1, 0, 3, &status.leap) || !number_on_line(plain, 2, 0, 16, &status.stratum))
        return false;
    const char* end = nullptr;
    const char* id = value_of_line(plain, 6, &end);
    if (id == nullptr || end - id < 10 || id[0] != '0' || (id[1] != 'x' && id[1] != 'X')) return false;
    for (int i = 2; i < 10; ++i)
        if (!hex_digit(id[i])) return false;
    status.reference_id = static_cast<std::uint32_t>(std::strtoul(id + 2, nullptr, 16));
    status.root_delay_us = seconds_on_line(plain, 4);
    status.root_dispersion_us = seconds_on_line(plain, 5);
    // /verbose's last line, where it prints more than the status's nine.
    int line = 1, last = 0;
    for (const char* c = plain; *c != '\0'; ++c) {
        if (*c == '\n')
            ++line;
        else if (*c != '\r' && *c != ' ')
            last = line;
    }
    status.since_sync_us = last > 9 ? seconds_on_line(plain, last) : -1;
    // A source named in some code page, or too long for its room, is said
    // by the reference id instead.
    const char* source = value_of_line(plain, 8, &end);
    bool plain_ascii = source != nullptr && static_cast<std::size_t>(end - source) < sizeof status.source;
    for (const char* c = source; plain_ascii && c < end; ++c) plain_ascii = *c >= ' ' && *c <= '~';
    if (plain_ascii) {
        std::memcpy(status.source, source, static_cast<std::size_t>(end - source));
        status.source[end - source] = '\0';
    }
    *out = status;
    return true;
}

ClockSync judge_time_service(const TimeServiceFacts& facts) {
    ClockSync sync{ClockSync::kUnknown, {}};
    char* how = sync.how;
    const std::size_t room = sizeof sync.how;
    switch (facts.state) {
        case TimeServiceFacts::kNotInstalled:
            sync.state = ClockSync::kNotSynchronised;
            std::snprintf(how, room, "the Windows Time service (W32Time) is not installed");
            return sync;
        case TimeServiceFacts::kCannotAsk:
            std::snprintf(how, room, "the Windows Time service cannot be asked (error %lu)", facts.error);
            return sync;
        case TimeServiceFacts::kStopped:
            if (facts.start == TimeServiceFacts::kStartOnTrigger) {
                std::snprintf(how, room,
                              "the Windows Time service starts when needed and is stopped now: it cannot be asked "
                              "when it last synchronised");
            } else if (facts.start == TimeServiceFacts::kStartUnknown) {
                std::snprintf(how, room,
                              "the Windows Time service (W32Time) is not running, and whether it starts when needed "
                              "cannot be read");
            } else {
                sync.state = ClockSync::kNotSynchronised;
                std::snprintf(how, room, "the Windows Time service (W32Time) is %s",
                              facts.start == TimeServiceFacts::kStartDisabled ? "disabled" : "not running");
            }
            return sync;
        case TimeServiceFacts::kRunning:
            break;
    }
    if (facts.no_sync) {
        sync.state = ClockSync::kNotSynchronised;
        std::snprintf(how, room, "the Windows Time service is set not to synchronise it (Type NoSync)");
        return sync;
    }
    if (facts.status == nullptr) {
        std::snprintf(how, room, "the Windows Time service's status cannot be read: w32tm failed with error %lu",
                      facts.status_error);
        return sync;
    }
    if (facts.status_exit == 0x80070005UL || facts.status_exit == 5) {
        std::snprintf(how, room,
                      "the Windows Time service refuses this account its status: w32tm /query /status was denied "
                      "access (0x%08lX)",
                      facts.status_exit);
        return sync;
    }
    if (facts.status_exit != 0) {
        std::snprintf(how, room, "the Windows Time service's status cannot be read: w32tm ended with 0x%08lX",
                      facts.status_exit);
        return sync;
    }
    W32tmStatus status{};
    if (!read_w32tm_status(facts.status, facts.status_size, &status)) {
        std::snprintf(how, room, "the Windows Time service's status cannot be read from w32tm /query /status");
        return sync;
    }
    if (status.leap == 3 || status.stratum == 0 || status.stratum == 16) {
        sync.state = ClockSync::kNotSynchronised;
        std::snprintf(how, room, "the Windows Time service has not synchronised it: leap indicator %d, stratum %d",
                      status.leap, status.stratum);
        return sync;
    }
    if (status.reference_id == kLocalClockReference || status.reference_id == 0) {
        sync.state = ClockSync::kNotSynchronised;
        std::snprintf(how, room, "the Windows Time service keeps it by this computer's own clock alone (reference %s)",
                      status.reference_id == 0 ? "none" : "LOCL");
        return sync;
    }
    if (facts.resumed_ago_us > 0 && (status.since_sync_us < 0 || status.since_sync_us > facts.resumed_ago_us)) {
        std::snprintf(how, room,
                      "it resumed from sleep or hibernation %d s ago: not synchronised by the Windows "
                      "Time service since",
                      static_cast<int>(std::min<std::int64_t>(facts.resumed_ago_us / 1000000, 99999999)));
        return sync;
    }
    if (status.since_sync_us >= 0) {
        sync.error_us = (status.root_dispersion_us > 0 ? status.root_dispersion_us : 0) +
                        status.since_sync_us / 1000000 * kDriftUsPerSecond;
        if (sync.error_us >= kUnsynchronisedErrorUs) {
            sync.state = ClockSync::kNotSynchronised;
            std::snprintf(how, room,
                          "the Windows Time service last synchronised it %.1f hours ago: its error may be 16 s or "
                          "more by now",
                          static_cast<double>(status.since_sync_us) / 3600e6);
            return sync;
        }
    }
    sync.state = ClockSync::kSynchronised;
    sync.source_stratum = status.stratum;
    sync.source_reference = status.reference_id;
    sync.root_delay_us = status.root_delay_us;
    sync.root_dispersion_us = status.root_dispersion_us;
    if (status.source[0] != '\0') {
        std::snprintf(how, room, "the Windows Time service synchronises it from %s, stratum %d", status.source,
                      status.stratum);
    } else {
        std::snprintf(how, room, "the Windows Time service synchronises it, reference 0x%08lX, stratum %d",
                      static_cast<unsigned long>(status.reference_id), status.stratum);
    }
    return sync;
}

}  // namespace net
