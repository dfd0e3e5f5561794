// The lab's record as the status file, the page and --status's lines show
// it: golden texts for a lab in every state, the escapes, the times, the
// file read back, and what a reader does with a file that is not one.
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include <cstdio>
#include <cstring>
#include <string>

#include "status/status.h"
#include "status/status_file.h"
#include "status/status_json.h"
#include "status/status_lines.h"
#include "status/status_read.h"
#include "status/text_out.h"

namespace {

constexpr std::int64_t kWall = 1797219600LL * 1000000;  // 2026-12-14T03:40:00Z
constexpr std::int64_t kNowMs = 5000000;

std::string golden(const char* name) {
    std::FILE* f = std::fopen((std::string(STATION_GOLDEN) + "/" + name).c_str(), "rb");
    if (f == nullptr) return "(no golden file " + std::string(name) + ")";
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

// Compares `text` with the golden file `name`; on a difference the text is
// kept as NAME.actual in the working folder, to read or to take as the new
// golden text.
void expect_golden(const std::string& text, const char* name) {
    const std::string want = golden(name);
    EXPECT_EQ(text, want) << "the text is kept in " << name << ".actual";
    if (text == want) return;
    std::FILE* f = std::fopen((std::string(name) + ".actual").c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

lab::Instrument instrument(std::uint8_t last, const char* address, const char* name) {
    lab::Instrument in{};
    const std::uint8_t mac[6] = {0x00, 0x01, 0xE6, 0x02, 0xE4, last};
    std::memcpy(in.mac, mac, sizeof mac);
    std::snprintf(in.address_text, sizeof in.address_text, "%s", address);
    std::snprintf(in.name, sizeof in.name, "%s", name);
    return in;
}

// A lab of six instruments, one in each state worth showing, a name that
// HTML and JSON must escape, and log lines with markup and a byte that is
// not UTF-8.
lab::Status status;  // large: not on the stack
lab::Table table;

void make_lab() {
    lab::start_status(&status, 6);
    std::snprintf(status.version, sizeof status.version, "1.0.0");
    status.started_us = kWall;
    status.table_read_us = kWall;
    std::snprintf(status.address, sizeof status.address, "10.1.1.100");
    std::snprintf(status.interface, sizeof status.interface, "eth1");
    status.clock = 1;
    std::snprintf(status.table_path, sizeof status.table_path, "/etc/station/instruments");
    status.strangers.add(kNowMs - 120000, 2);
    status.strangers.add(kNowMs - 3700000, 50);  // over an hour ago: not counted
    status.passed.add(kNowMs, 7);
    status.time_server = lab::TimeServing::kAnswering;
    status.time_stratum = 10;
    status.time_requests_unlisted = 2;
    table.count = 6;
    table.instruments[0] = instrument(0x51, "10.1.1.101", "instr1");
    table.instruments[1] = instrument(0x52, "10.1.1.102", "dhcp-2");
    table.instruments[2] = instrument(0x53, "10.1.1.103", "never3");
    table.instruments[3] = instrument(0x54, "10.1.1.104", "a<b&\"c");
    table.instruments[4] = instrument(0x55, "10.1.1.105", "waits5");
    table.instruments[5] = instrument(0x56, "10.1.1.106", "other6");
    lab::InstrumentStatus* in = status.instruments;
    in[0].state = lab::State::kServedBootp;
    in[0].last_asked_us = kWall + 61000000;
    in[0].asked_how = lab::kAskedBootp;
    in[0].time_messages = 3;
    in[0].last_second = kWall / 1000000 + 67;
    in[1].state = lab::State::kBound;
    in[1].last_asked_us = kWall + 62500000;
    in[1].asked_how = 3;  // DHCPREQUEST
    in[1].time_messages = 2;
    in[1].last_second = kWall / 1000000 + 66;
    in[2].time_requests = 4;  // a fixed address that asks for its time only
    in[2].last_time_request_us = kWall + 90000000;
    in[3].state = lab::State::kAddressInUse;
    in[3].last_asked_us = kWall + 70000000;
    in[3].asked_how = 4;  // DHCPDECLINE
    in[3].other_known = true;
    const std::uint8_t other[6] = {0x02, 0x00, 0x5E, 0x00, 0x0E, 0x99};
    std::memcpy(in[3].other_mac, other, sizeof other);
    std::snprintf(in[3].problem, sizeof in[3].problem, "ADDRESS IN USE: a<b&\"c declined 10.1.1.104 <b>");
    in[4].state = lab::State::kWaitedFor;
    in[4].last_asked_us = kWall + 80000000;
    in[4].asked_how = 3;
    in[5].state = lab::State::kOtherServer;
    in[5].last_asked_us = kWall - 5 * 3600 * 1000000LL;  // the day before: shown with its date
    in[5].asked_how = 3;
    std::snprintf(in[5].problem, sizeof in[5].problem, "tab\there, and \x01");
    // Two strangers at the instruments' card: one named with its line, one
    // whose /24 had no address left.
    const std::uint8_t stranger[6] = {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7}, full[6] = {0x02, 0x00, 0x5E, 0x10, 0, 1};
    lab::note_stranger(status.stranger, &status.stranger_count, stranger, lab::kAskedBootp, kWall + 85000000,
                       "00:1B:44:11:3A:B7 10.1.1.1 inst01");
    lab::note_stranger(status.stranger, &status.stranger_count, stranger, lab::kAskedBootp, kWall + 86000000, nullptr);
    lab::note_stranger(status.stranger, &status.stranger_count, full, 1, kWall + 87000000, "");
    status.log = lab::LogTail{};
    status.log.add("station: serving 6 instruments");
    status.log.add("reply sent to instr1 <script>alert(1)</script>");
    status.log.add("a byte that is not UTF-8: \xFF, and one that is: \xC3\xA9");
    // The metrics' counters, since the lab started.
    in[0].requests[lab::kAskedBootp] = 2;
    in[0].answers = 2;
    in[0].time_messages_total = 6;
    in[1].requests[1] = 1;  // DISCOVER
    in[1].requests[3] = 2;  // REQUEST
    in[1].answers = 3;
    in[1].time_messages_total = 2;
    in[3].requests[4] = 1;  // DECLINE
}

char text[lab::kStatusTextSize];

TEST(LabStatus, TheFileIsItsGoldenText) {
    make_lab();
    const std::size_t len = lab::status_json(status, table, {kWall + 95000000, kNowMs, 4242, true}, text, sizeof text);
    ASSERT_GT(len, 0u);
    expect_golden(std::string(text, len), "status.json");
}

// The metrics, as the textfile collectors read them: every sample a name,
// its labels escaped, a whole number and no timestamp; each family with its
// HELP and TYPE; a line end last.
TEST(LabStatus, TheMetricsAreTheirGoldenText) {
    make_lab();
    const std::size_t len =
        lab::status_metrics(status, table, {kWall + 95000000, kNowMs, 4242, true}, text, sizeof text);
    ASSERT_GT(len, 0u);
    const std::string metrics(text, len);
    expect_golden(metrics, "station.prom");
    ASSERT_EQ(metrics.back(), '\n');
    const std::regex sample(R"re([a-z_][a-z0-9_]*(\{([a-z_]+="([^"\\]|\\[\\"n])*",?)+\})? -?[0-9]+)re");
    std::size_t at = 0;
    for (std::size_t end; (end = metrics.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = metrics.substr(at, end - at);
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
        EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
    // The name with a quote, escaped.
    EXPECT_NE(metrics.find("name=\"a<b&\\\"c\""), std::string::npos);
}

TEST(LabStatus, ThePageIsItsGoldenText) {
    make_lab();
    const std::size_t len =
        lab::status_html(status, table, {kWall + 95000000, kNowMs, 4242, true}, 5, text, sizeof text);
    ASSERT_GT(len, 0u);
    expect_golden(std::string(text, len), "status.html");
}

TEST(LabStatus, WhatDoesNotFitIsNoFileAtAll) {
    make_lab();
    EXPECT_EQ(lab::status_json(status, table, {kWall, kNowMs, 1, true}, text, 200), 0u);
    EXPECT_EQ(lab::status_html(status, table, {kWall, kNowMs, 1, true}, 5, text, 200), 0u);
}

// The file read back is the record it was made from.
TEST(LabStatus, TheFileReadBackIsTheRecord) {
    make_lab();
    const std::size_t len = lab::status_json(status, table, {kWall + 95000000, kNowMs, 4242, true}, text, sizeof text);
    static lab::ReadStatus read;
    char why[128] = "";
    ASSERT_TRUE(lab::read_status(text, len, kNowMs, &read, why, sizeof why)) << why;
    EXPECT_TRUE(read.running);
    EXPECT_EQ(read.pid, 4242);
    EXPECT_EQ(read.written_us, kWall + 95000000);
    EXPECT_STREQ(read.status.address, "10.1.1.100");
    EXPECT_STREQ(read.status.interface, "eth1");
    EXPECT_EQ(read.status.clock, 1);
    EXPECT_EQ(read.status.strangers.total(kNowMs), 2);
    EXPECT_EQ(read.status.passed.total(kNowMs), 7);
    ASSERT_EQ(read.table.count, 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(read.table.instruments[i].name, table.instruments[i].name);
        EXPECT_EQ(std::memcmp(read.table.instruments[i].mac, table.instruments[i].mac, 6), 0);
        EXPECT_STREQ(read.table.instruments[i].address_text, table.instruments[i].address_text);
        EXPECT_EQ(read.status.instruments[i].state, status.instruments[i].state);
        // The file keeps whole seconds.
        EXPECT_EQ(read.status.instruments[i].last_asked_us, status.instruments[i].last_asked_us / 1000000 * 1000000);
        EXPECT_EQ(read.status.instruments[i].asked_how, status.instruments[i].asked_how);
        EXPECT_EQ(read.status.instruments[i].time_messages, status.instruments[i].time_messages);
        EXPECT_EQ(read.status.instruments[i].last_second, status.instruments[i].last_second);
        EXPECT_EQ(read.status.instruments[i].other_known, status.instruments[i].other_known);
        EXPECT_STREQ(read.status.instruments[i].problem, status.instruments[i].problem);
    }
    EXPECT_EQ(std::memcmp(read.status.instruments[3].other_mac, status.instruments[3].other_mac, 6), 0);
    ASSERT_EQ(read.status.stranger_count, 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const lab::Stranger &was = status.stranger[i], &got = read.status.stranger[i];
        EXPECT_EQ(std::memcmp(got.mac, was.mac, 6), 0);
        EXPECT_EQ(got.asked_how, was.asked_how);
        EXPECT_EQ(got.count, was.count);
        EXPECT_EQ(got.last_asked_us, was.last_asked_us / 1000000 * 1000000);
        EXPECT_STREQ(got.table_line, was.table_line);
    }
    ASSERT_EQ(read.status.log.count, 3);
    EXPECT_STREQ(read.status.log.line(1), "reply sent to instr1 <script>alert(1)</script>");
    EXPECT_STREQ(read.status.log.line(2), "a byte that is not UTF-8: \xEF\xBF\xBD, and one that is: \xC3\xA9");
    EXPECT_FALSE(read.status.isolated_network);

    // A lab told that its network is isolated on purpose says so, and a
    // reader of its file keeps it.
    status.isolated_network = true;
    const std::size_t isolated = lab::status_json(status, table, {kWall, kNowMs, 4242, true}, text, sizeof text);
    ASSERT_TRUE(lab::read_status(text, isolated, kNowMs, &read, why, sizeof why)) << why;
    EXPECT_TRUE(read.status.isolated_network);
    status.isolated_network = false;
}

TEST(LabStatus, ATextThatIsNoStatusIsSaidWhy) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "the text ends where a value was expected"},
        {"{", "the text ends inside an object or array"},
        {"[]", "it has no station"},
        {"{\"station\": {\"address\": \"10.1.1.100\"}}", "it has no station"},
        {"{\"station\": {\"version\": \"1\", \"address\": \"10.1.1.100\"}} x", "more follows the status"},
        {"{\"a\": \"cut", "a string is cut"},
        {"{\"a\": \"\\q\"}", "a bad escape in a string"},
        {"{\"a\": \"\\u12G4\"}", "a bad \\u escape in a string"},
        {"{\"a\": \"line\nend\"}", "a control character in a string"},
        {"{\"a\" 1}", "a colon was expected"},
        {"{\"a\": 1 \"b\": 2}", "a comma was expected"},
        {"{\"a\": nope}", "a value is neither a string, a number, true, false nor null"},
        {"[[[[[1]]]]]", "nested too deep"},
        {"{1: 2}", "a string was expected"},
    };
    static lab::ReadStatus read;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char why[128] = "";
        EXPECT_FALSE(lab::read_status(c.text, std::strlen(c.text), kNowMs, &read, why, sizeof why));
        EXPECT_STREQ(why, c.why);
    }
}

// The first line, as a monitoring check reads it, and the exit it stands
// for: what is true of the instruments, and attention only for what someone
// must act on.
// The strangers kept: counted by hardware address, the least recent giving
// way when the room is full; a line offered once is kept when later
// requests offer none.
TEST(LabStatus, StrangersAreKeptByAddressTheMostRecent) {
    lab::Stranger kept[lab::kStrangersKept];
    int count = 0;
    const auto mac = [](int k) {
        return std::vector<std::uint8_t>{0x02, 0x00, 0x5E, 0x10, 0x00, static_cast<std::uint8_t>(k)};
    };
    lab::note_stranger(kept, &count, mac(1).data(), lab::kAskedBootp, 1000, "line one");
    lab::note_stranger(kept, &count, mac(1).data(), 1, 2000, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(kept[0].count, 2);
    EXPECT_EQ(kept[0].asked_how, 1);
    EXPECT_EQ(kept[0].last_asked_us, 2000);
    EXPECT_STREQ(kept[0].table_line, "line one");
    for (int k = 2; k <= lab::kStrangersKept + 1; ++k)
        lab::note_stranger(kept, &count, mac(k).data(), lab::kAskedBootp, 1000 * (k + 1), nullptr);
    EXPECT_EQ(count, lab::kStrangersKept);
    int kept_of[lab::kStrangersKept + 2] = {};
    for (int i = 0; i < count; ++i) ++kept_of[kept[i].mac[5]];
    EXPECT_EQ(kept_of[1], 0) << "the one heard from least recently gave way";
    for (int k = 2; k <= lab::kStrangersKept + 1; ++k) EXPECT_EQ(kept_of[k], 1) << k;
}

// What serves a stranger: the install for it with one instrument, its line
// with a table.
TEST(LabStatus, AStrangerIsToldWhatServesIt) {
    lab::Stranger st{{0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7}, 0, 3, 0, "00:1B:44:11:3A:B7 10.1.1.1 inst01"};
    char out[200];
    lab::stranger_remedy(st, "/etc/station/instruments", "1.0.0", out, sizeof out);
    EXPECT_STREQ(out, "add to the table: 00:1B:44:11:3A:B7 10.1.1.1 inst01");
    lab::stranger_remedy(st, lab::kValuesSource, "1.0.0", out, sizeof out);
#ifdef _WIN32
    EXPECT_STREQ(out, "install for it: msiexec /i station-1.0.0-x64.msi /qn INSTRUMENT_MAC=00-1B-44-11-3A-B7");
#else
    EXPECT_STREQ(out,
                 "serve it: --instrument-mac 00:1B:44:11:3A:B7 in STATION_OPTIONS (/etc/default/station), then "
                 "systemctl restart station");
#endif
    st.table_line[0] = '\0';
    lab::stranger_remedy(st, "/etc/station/instruments", "1.0.0", out, sizeof out);
    EXPECT_STREQ(out, "add it to the table: the /24 has no address left, take one from the table first");
}

TEST(LabStatus, TheFirstLineSaysWhatIsTrueAndWhatNeedsAttention) {
    constexpr std::int64_t kWrittenUs = 1797219700000000;  // the record's moment
    constexpr std::int64_t kSecondUs = 1000000;
    struct Instrument {
        lab::State state;
        std::int64_t asked_ago_s;  // -1: never
        int time_messages;
        long time_requests;
    };
    const Instrument kOff{lab::State::kNotSeen, -1, 0, 0};
    const Instrument kSet{lab::State::kServedBootp, 120, 3, 0};
    const Instrument kBoundSet{lab::State::kBound, 120, 3, 0};
    const Instrument kAsksItsTime{lab::State::kNotSeen, -1, 0, 4};  // a fixed address, asking for its time
    const Instrument kJustServed{lab::State::kServedBootp, 2, 1, 0};
    const Instrument kNeverSet{lab::State::kServedBootp, 120, 1, 0};
    const Instrument kInUse{lab::State::kAddressInUse, 60, 0, 0};
    const Instrument kOther{lab::State::kOtherServer, 60, 0, 0};
    const Instrument kOffered{lab::State::kOffered, 1, 0, 0};
    const struct {
        const char* what;
        std::vector<Instrument> instruments;
        const char* interface;
        int clock;
        long strangers;
        bool well;
        const char* line;
        bool isolated = false;  // the lab told that its network is isolated on purpose
    } cases[] = {
        {"every instrument served, its clock set", {kSet, kBoundSet}, "eth1", 1, 0, true,
         "all well: 2 of 2 served, 2 with their clock set; station 10.1.1.100 on eth1, this computer's clock "
         "synchronised"},
        {"none seen yet: no trouble, and said", {kOff, kOff}, "eth1", 1, 0, true,
         "no trouble: 0 of 2 served, 0 with their clock set; 2 not seen since the start; station 10.1.1.100 on eth1, "
         "this computer's clock synchronised"},
        {"some off", {kSet, kSet, kSet, kOff, kOff}, "eth1", lab::kClockUnknown, 0, true,
         "no trouble: 3 of 5 served, 3 with their clock set; 2 not seen since the start; station 10.1.1.100 on eth1, "
         "this computer's clock of unknown state"},
        {"one asking for its time alone", {kSet, kAsksItsTime}, "eth1", 1, 0, true,
         "no trouble: 1 of 2 served, 2 with their clock set; 1 asking; station 10.1.1.100 on eth1, this computer's "
         "clock synchronised"},
        {"one served a moment ago, its time messages due", {kSet, kJustServed}, "eth1", 1, 0, true,
         "no trouble: 2 of 2 served, 1 with their clock set; station 10.1.1.100 on eth1, this computer's clock "
         "synchronised"},
        {"one being offered", {kSet, kOffered}, "eth1", 1, 0, true,
         "no trouble: 1 of 2 served, 1 with their clock set; 1 asking; station 10.1.1.100 on eth1, this computer's "
         "clock synchronised"},
        {"an address in use", {kSet, kInUse}, "eth1", 1, 0, false, "needs attention: 1 address in use"},
        {"another server's offer taken", {kSet, kOther}, "eth1", 1, 0, false,
         "needs attention: 1 took another DHCP server's offer"},
        {"served, its clock never set", {kNeverSet, kSet}, "eth1", 1, 0, false,
         "needs attention: 1 served without its clock set"},
        {"a stranger asking on the instruments' card", {kSet}, "eth1", 1, 3, false,
         "needs attention: 3 requests in the last hour from hardware addresses the table does not list"},
        {"the station address gone", {kSet}, "", 1, 0, false,
         "needs attention: the station address 10.1.1.100 on no card"},
        {"the clock not synchronised", {kSet}, "eth1", 0, 0, false,
         "needs attention: this computer's clock not synchronised"},
        // Isolated on purpose: the station's clock is the network's, and that
        // is in order.
        {"the clock not synchronised, the network isolated on purpose", {kSet}, "eth1", 0, 0, true,
         "all well: 1 of 1 served, 1 with their clock set; station 10.1.1.100 on eth1, this computer's clock not "
         "synchronised, its network isolated on purpose",
         true},
        {"isolated, the clock synchronised all the same", {kSet, kOff}, "eth1", 1, 0, true,
         "no trouble: 1 of 2 served, 1 with their clock set; 1 not seen since the start; station 10.1.1.100 on eth1, "
         "this computer's clock synchronised",
         true},
        {"isolated, and something else to act on", {kInUse}, "eth1", 0, 0, false, "needs attention: 1 address in use",
         true},
        {"all of it", {kInUse, kOther, kNeverSet}, "", 0, 1, false,
         "needs attention: 1 address in use, 1 took another DHCP server's offer, 1 served without its clock set, 1 "
         "request in the last hour from hardware addresses the table does not list, the station address 10.1.1.100 "
         "on no card, this computer's clock not synchronised"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.instruments.size());
        lab::start_status(&status, n);
        std::snprintf(status.table_path, sizeof status.table_path, "/etc/station/instruments");
        std::snprintf(status.address, sizeof status.address, "10.1.1.100");
        std::snprintf(status.interface, sizeof status.interface, "%s", c.interface);
        status.clock = c.clock;
        status.isolated_network = c.isolated;
        if (c.strangers > 0) status.strangers.add(kNowMs, c.strangers);
        table.count = n;
        for (int i = 0; i < n; ++i) {
            const Instrument& in = c.instruments[static_cast<std::size_t>(i)];
            lab::InstrumentStatus& is = status.instruments[i];
            is.state = in.state;
            is.last_asked_us = in.asked_ago_s < 0 ? 0 : kWrittenUs - in.asked_ago_s * kSecondUs;
            is.time_messages = static_cast<std::uint8_t>(in.time_messages);
            is.time_requests = in.time_requests;
        }
        char line[512];
        EXPECT_EQ(lab::status_summary(status, table, kNowMs, kWrittenUs, line, sizeof line), c.well);
        EXPECT_STREQ(line, c.line);
    }
}

// One instrument installed with another MAC than the instrument's (the
// built-in one, say): the first line names the address asking and what
// serves it.
TEST(LabStatus, WithOneInstrumentTheFirstLineSaysWhichAddressAsksAndWhatToRun) {
    lab::start_status(&status, 1);
    std::snprintf(status.version, sizeof status.version, "1.0.0");
    std::snprintf(status.address, sizeof status.address, "10.1.1.100");
    std::snprintf(status.interface, sizeof status.interface, "eth1");
    std::snprintf(status.table_path, sizeof status.table_path, "%s", lab::kValuesSource);
    status.clock = 1;
    table.count = 1;
    table.instruments[0] = instrument(0x51, "10.1.1.101", "instr1");
    const std::uint8_t asking[6] = {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7};
    status.strangers.add(kNowMs, 4);
    lab::note_stranger(status.stranger, &status.stranger_count, asking, lab::kAskedBootp, kWall, "unused");
    char line[512];
    EXPECT_FALSE(lab::status_summary(status, table, kNowMs, kWall, line, sizeof line));
#ifdef _WIN32
    EXPECT_STREQ(line,
                 "needs attention: another hardware address, 00:1B:44:11:3A:B7, is asking, not the instrument's "
                 "00:01:E6:02:E4:51: to install for it: msiexec /i station-1.0.0-x64.msi /qn "
                 "INSTRUMENT_MAC=00-1B-44-11-3A-B7");
#else
    EXPECT_STREQ(line,
                 "needs attention: another hardware address, 00:1B:44:11:3A:B7, is asking, not the instrument's "
                 "00:01:E6:02:E4:51: to serve it: --instrument-mac 00:1B:44:11:3A:B7 in STATION_OPTIONS "
                 "(/etc/default/station), then systemctl restart station");
#endif
}

TEST(LabStatus, TheLinesAfterTheFirstAreTheGoldenText) {
    make_lab();
    const std::size_t len = lab::status_details(status, table, kNowMs, text, sizeof text);
    ASSERT_GT(len, 0u);
    expect_golden(std::string(text, len), "status.txt");
}

// Who answers the time requests, in the file, read back, in --status's
// line and on the page.
TEST(LabStatus, TheTimeServerIsToldInEachOfItsStates) {
    const struct {
        lab::TimeServing state;
        const char* holder;
        const char* json;
        const char* line;
        const char* page;
    } cases[] = {
        {lab::TimeServing::kAnswering, "",
         "\"time_server\": \"answering\", \"time_server_holder\": null, \"time_stratum\": 10",
         "station: time requests answered at 10.1.1.100, stratum 10; 2 from addresses the table does not list\n",
         "time requests answered, stratum 10, 2 from addresses not in the table"},
        {lab::TimeServing::kHeld, "chronyd (process 812)",
         "\"time_server\": \"held by another program\", \"time_server_holder\": \"chronyd (process 812)\"",
         "station: time requests answered by chronyd (process 812), which holds port 123 of 10.1.1.100\n",
         "time requests answered by chronyd (process 812)"},
        {lab::TimeServing::kHeld, "", "\"time_server\": \"held by another program\", \"time_server_holder\": null",
         "station: time requests answered by another program, which holds port 123 of 10.1.1.100\n",
         "time requests answered by another program"},
        {lab::TimeServing::kOff, "", "\"time_server\": \"off\"", "station: time requests not answered now\n",
         "time requests <b>not answered now</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        make_lab();
        status.time_server = c.state;
        std::snprintf(status.time_holder, sizeof status.time_holder, "%s", c.holder);
        const lab::StatusMoment moment{kWall + 95000000, kNowMs, 4242, true};
        std::size_t len = lab::status_json(status, table, moment, text, sizeof text);
        const std::string json(text, len);
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        lab::ReadStatus back;
        char why[128];
        ASSERT_TRUE(lab::read_status(text, len, kNowMs, &back, why, sizeof why)) << why;
        EXPECT_EQ(back.status.time_server, c.state);
        EXPECT_STREQ(back.status.time_holder, c.holder);
        EXPECT_EQ(back.status.time_requests_unlisted, 2);
        EXPECT_EQ(back.status.instruments[2].time_requests, 4);
        EXPECT_EQ(back.status.instruments[2].last_time_request_us, kWall + 90000000);
        len = lab::status_details(status, table, kNowMs, text, sizeof text);
        EXPECT_NE(std::string(text, len).find(c.line), std::string::npos) << std::string(text, len);
        len = lab::status_html(status, table, moment, 5, text, sizeof text);
        EXPECT_NE(std::string(text, len).find(c.page), std::string::npos);
    }
}

TEST(LabStatus, TimesAreIso8601InUtcBothWays) {
    const struct {
        std::int64_t us;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999999, "1970-01-01T00:00:00Z"},
        {951782400LL * 1000000, "2000-02-29T00:00:00Z"},
        {1709251199LL * 1000000, "2024-02-29T23:59:59Z"},
        {1797219600LL * 1000000, "2026-12-14T03:40:00Z"},
        {4102444799LL * 1000000, "2099-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char out[lab::kIsoTimeSize];
        lab::iso_time(c.us, out);
        EXPECT_STREQ(out, c.text);
        std::int64_t back = -1;
        ASSERT_TRUE(lab::parse_iso_time(c.text, &back));
        EXPECT_EQ(back, c.us / 1000000 * 1000000);
    }
    for (const char* bad : {"", "2026-12-14 03:40:00Z", "2026-13-14T03:40:00Z", "2026-12-14T24:00:00Z",
                            "2026-12-14T03:40:00", "2026-12-14T03:40:00Z ", "2026-1a-14T03:40:00Z"}) {
        SCOPED_TRACE(bad);
        std::int64_t back = 0;
        EXPECT_FALSE(lab::parse_iso_time(bad, &back));
    }
}

TEST(LabStatus, EscapesKeepEachTextWhole) {
    const struct {
        const char* in;
        const char* json;
        const char* html;
    } cases[] = {
        {"plain", "\"plain\"", "plain"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a&quot;b\\c"},
        {"<b>&'", "\"<b>&'\"", "&lt;b&gt;&amp;&#39;"},
        {"tab\tnl\n\x7F", "\"tab\\u0009nl\\u000a\\u007f\"", "tab\xEF\xBF\xBDnl\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFF\xC3(\xC0\xAF\xED\xA0\x80", "\"\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"",
         "\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // For a terminal: control characters and stray bytes escaped, UTF-8 kept.
    const struct {
        const char* in;
        const char* shown;
    } terminal[] = {
        {"plain <&>", "plain <&>"},
        {"tab\tESC\x1B[31m", "tab\\tESC\\x1B[31m"},
        {"\xC3\xA9 and \xFF", "\xC3\xA9 and \\xFF"},
    };
    for (const auto& c : terminal) {
        SCOPED_TRACE(c.in);
        char out[128];
        lab::TextOut shown(out, sizeof out);
        shown.shown(c.in);
        EXPECT_STREQ(out, c.shown);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char out[128];
        lab::TextOut json(out, sizeof out);
        json.json(c.in);
        EXPECT_STREQ(out, c.json);
        lab::TextOut html(out, sizeof out);
        html.html(c.in);
        EXPECT_STREQ(out, c.html);
    }
}

TEST(LabStatus, TheLastHourCountsByTheMinute) {
    lab::start_status(&status, 0);
    lab::HourCount& h = status.strangers;
    h.add(0, 1);
    h.add(59999, 2);
    h.add(60000, 4);
    EXPECT_EQ(h.total(60000), 7);
    EXPECT_EQ(h.total(59 * 60000 + 59999), 7);
    EXPECT_EQ(h.total(60 * 60000), 4) << "the first minute has left the hour";
    EXPECT_EQ(h.total(61 * 60000), 0);
    h.add(61 * 60000, 8);  // the first minute's slot again, counted anew
    EXPECT_EQ(h.total(61 * 60000), 8);
}

TEST(LabStatus, TheFileIsWrittenAtMostOnceASecondAndAtLeastEveryHalfMinute) {
    const struct {
        bool written_once, changed;
        std::int64_t since_ms;
        bool running, due;
    } cases[] = {
        {false, false, 0, true, true},     // the first
        {true, true, 999, true, false},    // changed, within the second
        {true, true, 1000, true, true},    // changed, a second on
        {true, false, 29999, true, false},  // unchanged
        {true, false, 30000, true, true},  // unchanged for half a minute: still running
        {true, false, 10, false, true},    // the stop, at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.written_once << c.changed << " " << c.since_ms << " " << c.running);
        EXPECT_EQ(lab::status_write_due(c.written_once, c.changed, c.since_ms, c.running), c.due);
    }
}

// A write that waits for a quiet moment goes all the same 5 s after the
// change it is for, not 5 s after the last write: a lab that has been idle
// does not write in the middle of the burst that wakes it.
TEST(LabStatus, AWriteWaitsForAQuietMomentFiveSecondsAtMost) {
    const struct {
        bool changed;
        std::int64_t since_change_ms, since_write_ms;
        bool overdue;
    } cases[] = {
        {true, 10, 29000, false},    // changed just now, the last write the one that said it runs
        {true, 4999, 6000, false},
        {true, 5000, 6000, true},
        {false, 0, 34999, false},    // the write that says it runs, waiting
        {false, 0, 35000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.changed << " " << c.since_change_ms << " " << c.since_write_ms);
        EXPECT_EQ(lab::status_write_overdue(c.changed, c.since_change_ms, c.since_write_ms), c.overdue);
    }
}

TEST(LabStatus, ThePageLiesBesideTheFile) {
    const struct {
        const char* file;
        const char* page;
    } cases[] = {{"/run/station/status.json", "/run/station/status.html"},
                 {"lab.JSON", "lab.JSON.html"},
                 {"status", "status.html"},
                 {"C:\\ProgramData\\station\\status.json", "C:\\ProgramData\\station\\status.html"}};
    for (const auto& c : cases) {
        char page[64];
        ASSERT_TRUE(lab::status_page_path(c.file, page, sizeof page));
        EXPECT_STREQ(page, c.page);
    }
}

TEST(LabStatus, TheLogKeepsItsLastLinesInOrder) {
    lab::LogTail log{};
    char line[32];
    for (int i = 1; i <= lab::LogTail::kLines + 3; ++i) {
        std::snprintf(line, sizeof line, "line %d", i);
        log.add(line);
    }
    ASSERT_EQ(log.count, lab::LogTail::kLines);
    EXPECT_STREQ(log.line(0), "line 4");
    EXPECT_STREQ(log.line(lab::LogTail::kLines - 1), "line 15");
}

}  // namespace
