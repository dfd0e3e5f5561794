#include "status/status_lines.h"

#include <cstdio>
#include <cstring>

#include "config_rules.h"
#include "status/text_out.h"

namespace lab {

namespace {

constexpr const char* kStateWords[] = {"not seen since the start", "served by BOOTP",  "offered",
                                       "waited for at its address", "bound by DHCP", "ADDRESS IN USE",
                                       "took another server's offer", "released its address"};
static_assert(sizeof kStateWords / sizeof kStateWords[0] == static_cast<std::size_t>(State::kStates),
              "words for each state");

}  // namespace

void person_time(std::int64_t wall_us, char (&out)[kIsoTimeSize + 4]) {
    char iso[kIsoTimeSize];
    iso_time(wall_us, iso);
    std::snprintf(out, sizeof out, "%.10s %.8s UTC", iso, iso + 11);
}

const char* state_words(State s) {
    const auto i = static_cast<std::size_t>(s);
    return i < sizeof kStateWords / sizeof kStateWords[0] ? kStateWords[i] : "unknown";
}

Summary summarize(const Status& s, const Table& t, std::int64_t now_ms, std::int64_t written_us) {
    Summary m{};
    m.count = s.count < t.count ? s.count : t.count;
    for (int i = 0; i < m.count; ++i) {
        const InstrumentStatus& is = s.instruments[i];
        const bool served = is.state == State::kServedBootp || is.state == State::kBound;
        const bool clock_set = is.time_messages >= 3 || is.time_requests > 0;
        m.seen += is.state != State::kNotSeen || is.time_requests > 0;
        m.served += served;
        m.clock_set += clock_set;
        m.in_use += is.state == State::kAddressInUse;
        m.other_server += is.state == State::kOtherServer;
        m.clock_not_set += served && !clock_set && written_us - is.last_asked_us > kClockSetWithinUs;
    }
    m.strangers = s.strangers.total(now_ms);
    m.on_card = s.interface[0] != '\0';
    m.clock_unsynchronised = s.clock == 0 && !s.isolated_network;
    return m;
}

bool status_summary(const Status& s, const Table& t, std::int64_t now_ms, std::int64_t written_us, char* out,
                    std::size_t size) {
    const Summary m = summarize(s, t, now_ms, written_us);
    TextOut text(out, size);
    if (m.attention()) {
        text.add("needs attention:");
        const char* comma = "";
        if (m.in_use > 0) {
            text.add(" %d address%s in use", m.in_use, m.in_use == 1 ? "" : "es");
            comma = ",";
        }
        if (m.other_server > 0) {
            text.add("%s %d took another DHCP server's offer", comma, m.other_server);
            comma = ",";
        }
        if (m.clock_not_set > 0) {
            text.add("%s %d served without its clock set", comma, m.clock_not_set);
            comma = ",";
        }
        if (m.strangers > 0 && s.stranger_count > 0 && t.count == 1 && std::strcmp(s.table_path, kValuesSource) == 0) {
            // One instrument installed, and another hardware address asking:
            // most likely the instrument, under another MAC than installed.
            const Stranger* last = &s.stranger[0];
            for (int i = 1; i < s.stranger_count; ++i)
                if (s.stranger[i].last_asked_us > last->last_asked_us) last = &s.stranger[i];
            char mac[rules::kMacTextSize], installed[rules::kMacTextSize], remedy[160];
            rules::format_mac(last->mac, mac);
            rules::format_mac(t.instruments[0].mac, installed);
            stranger_remedy(*last, s.table_path, s.version, remedy, sizeof remedy);
            text.add("%s another hardware address, %s, is asking, not the instrument's %s: to ", comma, mac, installed);
            text.shown(remedy);
            comma = ",";
        } else if (m.strangers > 0) {
            text.add("%s %ld request%s in the last hour from hardware addresses the table does not list", comma,
                     m.strangers, m.strangers == 1 ? "" : "s");
            comma = ",";
        }
        if (!m.on_card) {
            text.add("%s the station address ", comma);
            text.shown(s.address);
            text.add(" on no card");
            comma = ",";
        }
        if (m.clock_unsynchronised) text.add("%s this computer's clock not synchronised", comma);
        return false;
    }
    const bool all = m.count > 0 && m.served == m.count && m.clock_set == m.count;
    text.add("%s: %d of %d served, %d with their clock set", all ? "all well" : "no trouble", m.served, m.count,
             m.clock_set);
    if (m.count - m.seen > 0) text.add("; %d not seen since the start", m.count - m.seen);
    if (m.seen - m.served > 0) text.add("; %d asking", m.seen - m.served);
    text.add("; station ");
    text.shown(s.address);
    text.add(" on ");
    text.shown(s.interface);
    text.add(", this computer's clock %s", clock_words(s));
    return true;
}

std::size_t status_details(const Status& s, const Table& t, std::int64_t now_ms, char* out, std::size_t size) {
    TextOut text(out, size);
    char when[kIsoTimeSize + 4];
    person_time(s.started_us, when);
    text.add("station: version ");
    text.shown(s.version);
    text.add(", started %s\nstation: ", when);
    text.shown(s.address);
    if (s.interface[0] != '\0') {
        text.add(" on ");
        text.shown(s.interface);
        text.add("\n");
    } else {
        text.add(" on no card: waiting for it\n");
    }
    text.add("station: this computer's clock %s\n", clock_words(s));
    person_time(s.table_read_us, when);
    text.add("station: table ");
    text.shown(s.table_path);
    text.add(", read %s, %d instrument%s\n", when, t.count, t.count == 1 ? "" : "s");
    text.add("station: in the last hour, %ld request%s from hardware addresses the table does not list, %ld passed "
             "over\n",
             s.strangers.total(now_ms), s.strangers.total(now_ms) == 1 ? "" : "s", s.passed.total(now_ms));
    for (int i = 0; i < s.stranger_count; ++i) {
        const Stranger& st = s.stranger[i];
        char mac[rules::kMacTextSize], remedy[160];
        rules::format_mac(st.mac, mac);
        stranger_remedy(st, s.table_path, s.version, remedy, sizeof remedy);
        person_time(st.last_asked_us, when);
        text.add("stranger %s: asked %ld time%s, the last %s by %s; ", mac, st.count, st.count == 1 ? "" : "s", when,
                 asked_name(st.asked_how));
        text.shown(remedy);
        text.add("\n");
    }
    text.add("station: time requests ");
    switch (s.time_server) {
        case TimeServing::kAnswering:
            text.add("answered at ");
            text.shown(s.address);
            text.add(", stratum %d; %ld from addresses the table does not list\n", s.time_stratum,
                     s.time_requests_unlisted);
            break;
        case TimeServing::kHeld:
            text.add("answered by ");
            text.shown(s.time_holder[0] != '\0' ? s.time_holder : "another program");
            text.add(", which holds port 123 of ");
            text.shown(s.address);
            text.add("\n");
            break;
        case TimeServing::kOff:
            text.add("not answered now\n");
            break;
    }
    const int count = s.count < t.count ? s.count : t.count;
    for (int i = 0; i < count; ++i) {
        const Instrument& in = t.instruments[i];
        const InstrumentStatus& is = s.instruments[i];
        char mac[rules::kMacTextSize];
        rules::format_mac(in.mac, mac);
        text.shown(in.name);
        text.add(" %s ", mac);
        text.shown(in.address_text);
        text.add(": %s", state_words(is.state));
        if (is.state == State::kAddressInUse && is.other_known) {
            rules::format_mac(is.other_mac, mac);
            text.add(" (by %s)", mac);
        }
        if (is.last_asked_us != 0) {
            person_time(is.last_asked_us, when);
            text.add(", asked %s by %s, %d of 3 time messages", when, asked_name(is.asked_how), is.time_messages);
            if (is.last_second != 0) {
                person_time(is.last_second * 1000000, when);
                text.add(" (the last carried %s)", when);
            }
        }
        if (is.time_requests > 0) {
            person_time(is.last_time_request_us, when);
            text.add(", %ld time request%s answered (the last %s)", is.time_requests,
                     is.time_requests == 1 ? "" : "s", when);
        }
        if (is.problem[0] != '\0') {
            text.add("; last problem: ");
            text.shown(is.problem);
        }
        text.add("\n");
    }
    return text.cut() ? 0 : text.length();
}

}  // namespace lab
