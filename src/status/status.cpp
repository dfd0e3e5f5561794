#include "status/status.h"

#include "config_rules.h"

#include <cstdio>
#include <cstring>

namespace lab {

namespace {

constexpr const char* kStateNames[] = {"not_seen",       "served_bootp", "offered",  "waited_for",
                                       "bound",          "address_in_use", "other_server", "released"};
static_assert(sizeof kStateNames / sizeof kStateNames[0] == static_cast<std::size_t>(State::kStates),
              "a name for each state");

constexpr const char* kAskedNames[] = {"BOOTP",     "DHCPDISCOVER", "DHCPOFFER",   "DHCPREQUEST", "DHCPDECLINE",
                                       "DHCPACK",   "DHCPNAK",      "DHCPRELEASE", "DHCPINFORM"};

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, int* year, int* month, int* day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

}  // namespace

const char* state_name(State s) {
    const auto i = static_cast<std::size_t>(s);
    return i < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[i] : "unknown";
}

bool needs_attention(State s) { return s == State::kAddressInUse; }

const char* time_serving_name(TimeServing t) {
    switch (t) {
        case TimeServing::kAnswering: return "answering";
        case TimeServing::kHeld: return "held by another program";
        case TimeServing::kOff: break;
    }
    return "off";
}

const char* asked_name(std::uint8_t how) {
    return how < sizeof kAskedNames / sizeof kAskedNames[0] ? kAskedNames[how] : "DHCP";
}

void HourCount::add(std::int64_t now_ms, long n) {
    const std::int64_t m = now_ms / 60000;
    const int slot = static_cast<int>(((m % kMinutes) + kMinutes) % kMinutes);
    if (minute[slot] > m) return;  // older than the hour the slot counts now
    if (minute[slot] != m) {
        minute[slot] = m;
        count[slot] = 0;
    }
    count[slot] += n;
}

long HourCount::total(std::int64_t now_ms) const {
    const std::int64_t m = now_ms / 60000;
    long sum = 0;
    for (int i = 0; i < kMinutes; ++i)
        if (m - minute[i] >= 0 && m - minute[i] < kMinutes) sum += count[i];
    return sum;
}

void note_stranger(Stranger* kept, int* count, const std::uint8_t* mac, std::uint8_t asked_how, std::int64_t wall_us,
                   const char* line) {
    int at = -1;
    for (int i = 0; i < *count && at < 0; ++i)
        if (std::memcmp(kept[i].mac, mac, 6) == 0) at = i;
    if (at < 0 && *count < kStrangersKept) {
        at = (*count)++;
        kept[at] = Stranger{};
    } else if (at < 0) {
        at = 0;
        for (int i = 1; i < *count; ++i)
            if (kept[i].last_asked_us < kept[at].last_asked_us) at = i;
        kept[at] = Stranger{};
    }
    Stranger& s = kept[at];
    std::memcpy(s.mac, mac, 6);
    s.asked_how = asked_how;
    ++s.count;
    s.last_asked_us = wall_us;
    if (line != nullptr) std::snprintf(s.table_line, sizeof s.table_line, "%s", line);
}

const char* clock_words(const Status& s) {
    if (s.clock == kClockUnknown) return "of unknown state";
    if (s.clock != 0) return "synchronised";
    return s.isolated_network ? "not synchronised, its network isolated on purpose" : "NOT synchronised";
}

void stranger_remedy(const Stranger& s, const char* table_path, const char* version, char* out, std::size_t size) {
    char mac[rules::kMacTextSize];
    rules::format_mac(s.mac, mac);
    if (std::strcmp(table_path, kValuesSource) == 0) {
#ifdef _WIN32
        for (char* c = mac; *c != '\0'; ++c)
            if (*c == ':') *c = '-';
        std::snprintf(out, size, "install for it: msiexec /i station-%s-x64.msi /qn INSTRUMENT_MAC=%s", version, mac);
#else
        (void)version;
        std::snprintf(out, size,
                      "serve it: --instrument-mac %s in STATION_OPTIONS (/etc/default/station), then systemctl "
                      "restart station",
                      mac);
#endif
    } else if (s.table_line[0] != '\0') {
        std::snprintf(out, size, "add to the table: %s", s.table_line);
    } else {
        std::snprintf(out, size, "add it to the table: the /24 has no address left, take one from the table first");
    }
}

void LogTail::add(const char* text) {
    std::snprintf(lines[next], kLineSize, "%s", text);
    next = (next + 1) % kLines;
    if (count < kLines) ++count;
}

bool status_page_path(const char* file, char* page, std::size_t size) {
    std::size_t len = std::strlen(file);
    if (len >= 5 && std::strcmp(file + len - 5, ".json") == 0) len -= 5;
    const int n = std::snprintf(page, size, "%.*s.html", static_cast<int>(len), file);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

bool status_write_due(bool written_once, bool changed, std::int64_t since_ms, bool running) {
    return !running || !written_once || (changed && since_ms >= kWriteAtMostEveryMs) || since_ms >= kWriteAliveMs;
}

bool status_write_overdue(bool changed, std::int64_t since_change_ms, std::int64_t since_write_ms) {
    return (changed && since_change_ms >= kWriteOverdueMs) || since_write_ms >= kWriteAliveMs + kWriteOverdueMs;
}

void start_status(Status* s, int count) {
    s->count = count;
    s->stranger_count = 0;
    for (int i = 0; i < count; ++i) {
        InstrumentStatus& in = s->instruments[i];
        in = InstrumentStatus{};
        in.state = State::kNotSeen;
    }
    for (int i = 0; i < HourCount::kMinutes; ++i) {
        s->strangers.minute[i] = s->passed.minute[i] = -HourCount::kMinutes - 1;
        s->strangers.count[i] = s->passed.count[i] = 0;
    }
    s->time_server = TimeServing::kOff;
    s->time_holder[0] = '\0';
    s->time_stratum = 0;
    s->time_requests_unlisted = 0;
}

void iso_time(std::int64_t wall_us, char (&out)[kIsoTimeSize]) {
    std::int64_t seconds = wall_us / 1000000;
    if (wall_us < 0 && seconds * 1000000 != wall_us) --seconds;
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year, month, day;
    civil_from_days(days, &year, &month, &day);
    const auto two = [](std::int64_t v) { return static_cast<unsigned>(v % 100); };
    std::snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(year % 10000), two(month),
                  two(day), two(rest / 3600), two(rest / 60 % 60), two(rest % 60));
}

}  // namespace lab
