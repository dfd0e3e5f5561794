// The status page: one file, shown by any browser straight from the disk.
// Nothing in it is fetched from anywhere and nothing runs: it refreshes
// itself by its meta tag, and every text in it is escaped.
#include <cstdio>
#include <cstring>

#include "config_rules.h"
#include "status/status_json.h"
#include "status/status_lines.h"
#include "status/text_out.h"

namespace lab {

namespace {

constexpr const char* kStyle =
    "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.4em;margin:0 0 .3em}"
    ".summary{font-size:1.15em;padding:.5em .8em;border-radius:4px}"
    ".well{background:#d9f2d9}.attention{background:#f8d0d0;font-weight:bold}"
    // The tables fit the window and wrap their cells rather than scroll
    // sideways; a MAC or an address is never broken.
    "table{border-collapse:collapse;margin:1em 0;width:100%}"
    "th,td{padding:.35em .7em;text-align:left;vertical-align:top;border-bottom:1px solid #ccc;"
    "overflow-wrap:anywhere}"
    "td.mac,td.address{white-space:nowrap}"
    "tr.not_seen{background:#f0f0f0;color:#666}"
    "tr.served_bootp,tr.bound{background:#d9f2d9}"
    "tr.offered,tr.waited_for{background:#fff3c4}"
    "tr.address_in_use{background:#f8c0c0;font-weight:bold}"
    "tr.other_server,tr.released{background:#dce6f7}"
    "pre{background:#f4f4f4;padding:.6em;white-space:pre-wrap;overflow-wrap:anywhere}"
    ".small{color:#666;font-size:.9em}";

// A time as a person reads it; without its date when it is the day of
// `today_us`, as the table's times mostly are.
void html_time(TextOut& t, std::int64_t wall_us, std::int64_t today_us = 0) {
    if (wall_us == 0) {
        t.add("never");
        return;
    }
    char iso[kIsoTimeSize], today[kIsoTimeSize];
    iso_time(wall_us, iso);
    iso_time(today_us, today);
    if (std::strncmp(iso, today, 10) == 0) t.add("%.8s UTC", iso + 11);
    else t.add("%.10s %.8s UTC", iso, iso + 11);
}

}  // namespace

std::size_t status_html(const Status& s, const Table& table, const StatusMoment& m, int refresh_seconds, char* out,
                        std::size_t size) {
    TextOut t(out, size);
    // The policy forbids the page every fetch, should a text ever slip
    // through as markup: only its own style applies.
    t.add("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
          "<meta http-equiv=\"refresh\" content=\"%d\">\n<title>Station status</title>\n<style>%s</style>\n"
          "</head>\n<body>\n<h1>Station ",
          refresh_seconds, kStyle);
    t.html(s.address);
    t.add("</h1>\n");
    char summary[512];
    const bool well = status_summary(s, table, m.now_ms, m.written_us, summary, sizeof summary);
    t.add("<p class=\"summary %s\" id=\"summary\">", m.running ? (well ? "well" : "attention") : "attention");
    if (!m.running) t.add("not running: this lab has stopped. ");
    t.html(summary);
    t.add("</p>\n<p id=\"station\">");
    if (s.interface[0] != '\0') {
        t.add("On ");
        t.html(s.interface);
    } else {
        t.add("On no card: waiting for the address");
    }
    t.add(" &middot; this computer's clock %s &middot; table ",
          s.clock == 0 && !s.isolated_network ? "<b>not synchronised</b>" : clock_words(s));
    t.html(s.table_path);
    t.add(", read ");
    html_time(t, s.table_read_us);
    const long strangers = s.strangers.total(m.now_ms);
    t.add(" &middot; in the last hour %ld request%s from hardware addresses not in the table, %ld passed over",
          strangers, strangers == 1 ? "" : "s", s.passed.total(m.now_ms));
    t.add(" &middot; <span id=\"time-server\">time requests ");
    if (s.time_server == TimeServing::kAnswering) {
        t.add("answered, stratum %d, %ld from addresses not in the table", s.time_stratum, s.time_requests_unlisted);
    } else if (s.time_server == TimeServing::kHeld) {
        t.add("answered by ");
        t.html(s.time_holder[0] != '\0' ? s.time_holder : "another program");
    } else {
        t.add("<b>not answered now</b>");
    }
    t.add("</span></p>\n");
    t.add("<table id=\"instruments\">\n<thead><tr><th>Instrument</th><th>MAC</th><th>Address</th><th>State</th>"
          "<th>Last asked</th><th>Time messages</th><th>Time requests</th><th>Last problem</th></tr></thead>\n"
          "<tbody>\n");
    for (int i = 0; i < s.count && i < table.count; ++i) {
        const Instrument& in = table.instruments[i];
        const InstrumentStatus& is = s.instruments[i];
        char mac[rules::kMacTextSize];
        rules::format_mac(in.mac, mac);
        t.add("<tr class=\"%s\" data-state=\"%s\"><td class=\"name\">", state_name(is.state), state_name(is.state));
        t.html(in.name);
        t.add("</td><td class=\"mac\">%s</td><td class=\"address\">%s</td><td class=\"state\">%s", mac,
              in.address_text, state_words(is.state));
        if (is.state == State::kAddressInUse && is.other_known) {
            rules::format_mac(is.other_mac, mac);
            t.add(" (by %s)", mac);
        }
        t.add("</td><td>");
        html_time(t, is.last_asked_us, m.written_us);
        if (is.last_asked_us != 0) t.add(" (%s)", asked_name(is.asked_how));
        t.add("</td><td>%d of 3", is.time_messages);
        if (is.last_second != 0) {
            t.add(", the last ");
            html_time(t, is.last_second * 1000000, m.written_us);
        }
        t.add("</td><td class=\"time-requests\">%ld", is.time_requests);
        if (is.time_requests > 0) {
            t.add(", the last ");
            html_time(t, is.last_time_request_us, m.written_us);
        }
        t.add("</td><td class=\"problem\">");
        t.html(is.problem);
        t.add("</td></tr>\n");
    }
    t.add("</tbody>\n</table>\n");
    if (s.stranger_count > 0) {
        t.add("<h2>Hardware addresses not in the table, asking here</h2>\n<table id=\"strangers\">\n<thead><tr>"
              "<th>MAC</th><th>Last asked</th><th>Requests</th><th>To serve it</th></tr></thead>\n<tbody>\n");
        for (int i = 0; i < s.stranger_count; ++i) {
            const Stranger& st = s.stranger[i];
            char mac[rules::kMacTextSize], remedy[160];
            rules::format_mac(st.mac, mac);
            stranger_remedy(st, s.table_path, s.version, remedy, sizeof remedy);
            t.add("<tr class=\"stranger\"><td class=\"mac\">%s</td><td>", mac);
            html_time(t, st.last_asked_us, m.written_us);
            t.add(" (%s)</td><td>%ld</td><td class=\"remedy\">", asked_name(st.asked_how), st.count);
            t.html(remedy);
            t.add("</td></tr>\n");
        }
        t.add("</tbody>\n</table>\n");
    }
    t.add("<h2>The log's last lines</h2>\n<pre id=\"log\">");
    for (int i = 0; i < s.log.count; ++i) {
        t.html(s.log.line(i));
        t.add("\n");
    }
    t.add("</pre>\n<p class=\"small\">Station ");
    t.html(s.version);
    t.add(", started ");
    html_time(t, s.started_us);
    t.add("; this page written ");
    html_time(t, m.written_us);
    t.add(", refreshed every %d s.</p>\n</body>\n</html>\n", refresh_seconds);
    return t.cut() ? 0 : t.length();
}

}  // namespace lab
