// The lab's record as metrics, in the Prometheus text format.
#include <cstdio>

#include "config_rules.h"
#include "status/status_json.h"
#include "status/text_out.h"

namespace lab {

namespace {

// How a request asked, as the metric's kind label: Kea's packet names.
constexpr const char* kKinds[9] = {"bootp",   "discover", "offer", "request", "decline",
                                   "ack",     "nak",      "release", "inform"};

// A label's value, escaped as the format asks: backslash, quote, line end.
void label(TextOut& t, const char* value) {
    char piece[2] = {};
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c == '\\') t.add("\\\\");
        else if (*c == '"') t.add("\\\"");
        else if (*c == '\n') t.add("\\n");
        else {
            piece[0] = *c;
            t.add("%s", piece);
        }
    }
}

// {name="...",mac="...",address="..."}, with `extra` inside before the brace.
void labels(TextOut& t, const Instrument& in, const char* extra = nullptr) {
    char mac[rules::kMacTextSize];
    rules::format_mac(in.mac, mac);
    t.add("{name=\"");
    label(t, in.name);
    t.add("\",mac=\"%s\",address=\"", mac);
    label(t, in.address_text);
    t.add("\"%s}", extra != nullptr ? extra : "");
}

void head(TextOut& t, const char* name, const char* type, const char* help) {
    t.add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

std::size_t status_metrics(const Status& s, const Table& table, const StatusMoment& m, char* out, std::size_t size) {
    TextOut t(out, size);
    const int count = s.count < table.count ? s.count : table.count;
    head(t, "station_up", "gauge", "Whether the lab runs: 0 in the last record of a lab that stopped.");
    t.add("station_up %d\n", m.running ? 1 : 0);
    head(t, "station_record_written_seconds", "gauge", "When the lab wrote this record, in seconds since 1970.");
    t.add("station_record_written_seconds %lld\n", static_cast<long long>(m.written_us / 1000000));
    head(t, "station_clock_synchronised", "gauge",
         "This computer's clock, which the instruments are given: 1 synchronised, 0 not, -1 unknown.");
    t.add("station_clock_synchronised %d\n", s.clock == kClockUnknown ? -1 : s.clock != 0 ? 1 : 0);
    head(t, "station_address_on_card", "gauge", "Whether a card holds the station address.");
    t.add("station_address_on_card %d\n", s.interface[0] != '\0' ? 1 : 0);
    head(t, "station_strangers_last_hour", "gauge",
         "Requests in the last hour from hardware addresses the table does not list, on the instruments' card.");
    t.add("station_strangers_last_hour %ld\n", s.strangers.total(m.now_ms));
    head(t, "station_passed_over_last_hour", "gauge", "Requests passed over in the last hour: floods, repeats, other cards.");
    t.add("station_passed_over_last_hour %ld\n", s.passed.total(m.now_ms));
    head(t, "station_time_requests_unlisted_total", "counter",
         "Time requests answered from addresses the table does not list.");
    t.add("station_time_requests_unlisted_total %ld\n", s.time_requests_unlisted);

    head(t, "station_instrument_state", "gauge", "Each instrument's state, as the status names it: 1 for the one it is in.");
    for (int i = 0; i < count; ++i) {
        char state[40];
        std::snprintf(state, sizeof state, ",state=\"%s\"", state_name(s.instruments[i].state));
        t.add("station_instrument_state");
        labels(t, table.instruments[i], state);
        t.add(" 1\n");
    }
    head(t, "station_pkt4_received_total", "counter",
         "Each instrument's requests since the lab started, by kind: bootp, or the DHCP message.");
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 9; ++k) {
            // A kind it never sent is left out, as a client never sends most.
            if (s.instruments[i].requests[k] == 0 && k != 0) continue;
            char kind[24];
            std::snprintf(kind, sizeof kind, ",kind=\"%s\"", kKinds[k]);
            t.add("station_pkt4_received_total");
            labels(t, table.instruments[i], kind);
            t.add(" %ld\n", s.instruments[i].requests[k]);
        }
    }
    const struct {
        const char* name;
        const char* help;
        long InstrumentStatus::*field;
    } counters[] = {
        {"station_pkt4_sent_total", "Each instrument's answers sent: BOOTP replies, OFFERs, ACKs and NAKs.",
         &InstrumentStatus::answers},
        {"station_time_messages_sent_total", "Each instrument's time messages sent.",
         &InstrumentStatus::time_messages_total},
        {"station_time_requests_answered_total", "Each instrument's time requests answered.",
         &InstrumentStatus::time_requests},
    };
    for (const auto& c : counters) {
        head(t, c.name, "counter", c.help);
        for (int i = 0; i < count; ++i) {
            t.add("%s", c.name);
            labels(t, table.instruments[i]);
            t.add(" %ld\n", s.instruments[i].*c.field);
        }
    }
    head(t, "station_last_asked_seconds", "gauge", "When each instrument last asked, in seconds since 1970; 0 for never.");
    for (int i = 0; i < count; ++i) {
        t.add("station_last_asked_seconds");
        labels(t, table.instruments[i]);
        t.add(" %lld\n", static_cast<long long>(s.instruments[i].last_asked_us / 1000000));
    }
    return t.cut() ? 0 : t.length();
}

}  // namespace lab
