#include "status/status_json.h"

#include "config_rules.h"
#include "status/text_out.h"

namespace lab {

namespace {

// A time, or null for none.
void json_time(TextOut& t, std::int64_t wall_us) {
    if (wall_us == 0) {
        t.add("null");
        return;
    }
    char text[kIsoTimeSize];
    iso_time(wall_us, text);
    t.add("\"%s\"", text);
}

void json_text_or_null(TextOut& t, const char* s) {
    if (s[0] == '\0') t.add("null");
    else t.json(s);
}

}  // namespace

std::size_t status_json(const Status& s, const Table& table, const StatusMoment& m, char* out, std::size_t size) {
    TextOut t(out, size);
    t.add("{\n  \"written\": ");
    json_time(t, m.written_us);
    t.add(",\n  \"running\": %s,\n  \"pid\": %ld,\n  \"station\": {\"version\": ", m.running ? "true" : "false",
          m.pid);
    t.json(s.version);
    t.add(", \"started\": ");
    json_time(t, s.started_us);
    t.add(", \"address\": ");
    t.json(s.address);
    t.add(", \"interface\": ");
    json_text_or_null(t, s.interface);
    t.add(", \"clock_synchronised\": %s, \"isolated_network\": %s, \"table\": ",
          s.clock == kClockUnknown ? "null" : s.clock != 0 ? "true" : "false", s.isolated_network ? "true" : "false");
    t.json(s.table_path);
    t.add(", \"table_read\": ");
    json_time(t, s.table_read_us);
    t.add(", \"strangers_last_hour\": %ld, \"passed_over_last_hour\": %ld, \"time_server\": \"%s\", "
          "\"time_server_holder\": ",
          s.strangers.total(m.now_ms), s.passed.total(m.now_ms), time_serving_name(s.time_server));
    json_text_or_null(t, s.time_holder);
    t.add(", \"time_stratum\": %d, \"time_requests_unlisted\": %ld},\n  \"instruments\": [", s.time_stratum,
          s.time_requests_unlisted);
    for (int i = 0; i < s.count && i < table.count; ++i) {
        const Instrument& in = table.instruments[i];
        const InstrumentStatus& is = s.instruments[i];
        char mac[rules::kMacTextSize];
        rules::format_mac(in.mac, mac);
        t.add("%s\n    {\"name\": ", i == 0 ? "" : ",");
        t.json(in.name);
        t.add(", \"mac\": \"%s\", \"address\": \"%s\", \"state\": \"%s\", \"last_asked\": ", mac, in.address_text,
              state_name(is.state));
        json_time(t, is.last_asked_us);
        t.add(", \"asked_by\": ");
        if (is.last_asked_us == 0) t.add("null");
        else t.add("\"%s\"", asked_name(is.asked_how));
        t.add(", \"time_messages_sent\": %d, \"last_time_message\": ", is.time_messages);
        json_time(t, is.last_second * 1000000);
        t.add(", \"other_mac\": ");
        if (is.other_known) {
            rules::format_mac(is.other_mac, mac);
            t.add("\"%s\"", mac);
        } else {
            t.add("null");
        }
        t.add(", \"problem\": ");
        json_text_or_null(t, is.problem);
        t.add(", \"time_requests\": %ld, \"last_time_request\": ", is.time_requests);
        json_time(t, is.last_time_request_us);
        t.add("}");
    }
    t.add("%s],\n  \"strangers\": [", s.count > 0 ? "\n  " : "");
    for (int i = 0; i < s.stranger_count; ++i) {
        const Stranger& st = s.stranger[i];
        char mac[rules::kMacTextSize], remedy[160];
        rules::format_mac(st.mac, mac);
        stranger_remedy(st, s.table_path, s.version, remedy, sizeof remedy);
        t.add("%s\n    {\"mac\": \"%s\", \"asked_by\": \"%s\", \"requests\": %ld, \"last_asked\": ", i == 0 ? "" : ",",
              mac, asked_name(st.asked_how), st.count);
        json_time(t, st.last_asked_us);
        t.add(", \"table_line\": ");
        json_text_or_null(t, st.table_line);
        t.add(", \"to_serve_it\": ");
        t.json(remedy);
        t.add("}");
    }
    t.add("%s],\n  \"log\": [", s.stranger_count > 0 ? "\n  " : "");
    for (int i = 0; i < s.log.count; ++i) {
        t.add("%s\n    ", i == 0 ? "" : ",");
        t.json(s.log.line(i));
    }
    t.add("%s]\n}\n", s.log.count > 0 ? "\n  " : "");
    return t.cut() ? 0 : t.length();
}

}  // namespace lab
