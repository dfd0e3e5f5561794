// The lab over the fake platform, with a fake monotonic clock: every
// instrument of the table served at once on its own schedule, the unknown
// named and sent nothing, other networks and datagrams passed over, reloads
// and a stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bootp/bootp.h"
#include "bootp_request.h"
#include "child_run.h"
#include "lab/discover.h"
#include "status/status_json.h"
#include "status/status_read.h"
#include "lab/lab.h"
#include "ntp/answer.h"
#include "ntp/ntp.h"
#include "station.h"

namespace {

struct Listed {
    Bytes mac;
    const char* address;
    const char* name;
};

const Listed kA{{0x00, 0x01, 0xE6, 0x02, 0xE4, 0x51}, "10.1.1.101", "instr1"};
const Listed kB{{0x02, 0xAB, 0xCD, 0x00, 0x11, 0x22}, "10.1.1.20", "lab-07"};
const Listed kC{{0x00, 0x30, 0xD3, 0x1A, 0x2B, 0x3C}, "10.1.1.2", "inst02"};
const Bytes kUnknown = {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7};
// Only the station address is the lab's: the instruments' values are in its table.
const StationValues kStation{"10.1.1.100", "", {}, ""};

std::string line_for(const Listed& l) {
    char text[80];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X %s %s", l.mac[0], l.mac[1], l.mac[2], l.mac[3],
                  l.mac[4], l.mac[5], l.address, l.name);
    return text;
}

// The lab, as main starts it, on the table file `path`, its status written
// to `status` when given; 9 if the table is refused.
int serve_file(const std::string& path, const std::string& status = "") {
    const std::uint8_t station[4] = {10, 1, 1, 100};
    static lab::Table table;
    lab::Refusal refusal;
    if (!lab::read_table(path.c_str(), station, &table, &refusal)) return 9;
    return lab::serve(kStation, path.c_str(), table, lab::Choices{status.empty() ? nullptr : status.c_str()});
}

// The instrument's request, with its own hardware address.
Bytes request_from(const Bytes& mac) {
    Bytes r = instrument_request();
    std::copy(mac.begin(), mac.end(), r.begin() + bootp::kChaddr);
    return r;
}

// A stranger's hardware address, one for each `k`.
Bytes mac_of(int k) { return {0x02, 0x00, 0x5E, 0x00, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)}; }

// A DHCP message of `type` (1 DISCOVER, 3 REQUEST ...) from `mac`, with
// `options` after its type, and `ciaddr`.
Bytes dhcp_request_from(const Bytes& mac, std::uint8_t type, const Bytes& options = {},
                        const Bytes& ciaddr = {0, 0, 0, 0}) {
    Bytes r = request_from(mac);
    r.resize(bootp::kOptions);
    std::copy(ciaddr.begin(), ciaddr.end(), r.begin() + bootp::kCiaddr);
    r.insert(r.end(), {53, 1, type});
    r.insert(r.end(), options.begin(), options.end());
    r.push_back(255);
    return r;
}

// A REQUEST that takes this station's offer of `address` (four bytes).
Bytes selecting(const Bytes& mac, const Bytes& address) {
    return dhcp_request_from(mac, 3, concat({{50, 4}, address, {54, 4, 10, 1, 1, 100}}));
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// A table file of the test's own.
class LabServe : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/station-lab-XXXXXX";
        close(mkstemp(name));
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    void write_table(const std::vector<Listed>& listed, const std::string& extra = "") {
        std::FILE* f = std::fopen(path_.c_str(), "w");
        for (const Listed& l : listed) std::fprintf(f, "%s\n", line_for(l).c_str());
        std::fputs(extra.c_str(), f);
        std::fclose(f);
    }

    // The administrator saves `text` as the table at `at` and asks for a
    // reload, unless `quiet`: a save still going on. A reload is taken once
    // the table has stayed the same for a second.
    void save_table(std::int64_t at, const std::string& text, bool quiet = false) {
        fake::Net* n = run_.net();
        std::snprintf(n->reload_path, sizeof n->reload_path, "%s", path_.c_str());
        const int i = n->reload_count++;
        std::snprintf(n->reload_text[i], sizeof n->reload_text[i], "%s", text.c_str());
        n->reload_at_ms[i] = at;
        n->reload_quiet[i] = quiet;
    }

    void arrive_bytes(const Bytes& r, std::int64_t at, const char* from = "0.0.0.0") {
        fake::add_arrival(run_.net(), r.data(), static_cast<int>(r.size()), from, 68, at, fake::kStationIfindex);
    }

    void arrive(const Bytes& mac, std::int64_t at, int ifindex = fake::kStationIfindex, const char* from = "0.0.0.0") {
        const Bytes r = request_from(mac);
        fake::add_arrival(run_.net(), r.data(), static_cast<int>(r.size()), from, 68, at, ifindex);
    }

    // Serves the table file (rewritten by `before_reload`, if given, once
    // the child has read it) until the stop.
    Outcome serve(std::int64_t stop_at, const std::string& status = "") {
        run_.net()->stop_at_ms = stop_at;
        fake::set_wall_clock(run_.net(), 1700000000LL * 1000000);
        const std::string path = path_;
        return run_.run([path, status] { return serve_file(path, status); });
    }

    // The start's lines: what it serves, then this computer's clock, which
    // the fake keeps synchronised unless told otherwise.
    std::string start_line(int count) {
        return "station: serving " + std::to_string(count) + (count == 1 ? " instrument" : " instruments") + " from " +
               path_ + " as 10.1.1.100 on lab0\n" + kClockSynchronised;
    }
    static constexpr char kClockSynchronised[] =
        "station: this computer's clock is synchronised (maximum error 1.0 ms): the instruments are given its time\n";

    // The sends as "AT FROM -> TO LEN".
    std::vector<std::string> sends() {
        std::vector<std::string> out;
        for (int i = 0; i < run_.net()->sent_count; ++i) {
            const fake::Sent& s = run_.net()->sent[i];
            char from[32], to[32], text[128];
            std::snprintf(text, sizeof text, "%lld %s -> %s %d", static_cast<long long>(s.at_ms),
                          fake::endpoint_text(s.local, from, sizeof from), fake::endpoint_text(s.to, to, sizeof to),
                          s.len);
            out.emplace_back(text);
        }
        return out;
    }

    Bytes sent_bytes(int i) { return Bytes(run_.net()->sent[i].bytes, run_.net()->sent[i].bytes + run_.net()->sent[i].len); }

    static Bytes reply_for(const Listed& l) {
        const auto buf = in_listen_buffer(request_from(l.mac));
        std::uint8_t reply[bootp::kReplySize];
        bootp::layout_reply(buf.data(), bootp::Offer{net::inet_addr("10.1.1.100"), net::inet_addr(l.address), l.name},
                            reply);
        return Bytes(reply, reply + sizeof reply);
    }

    FakeRun run_;
    std::string path_;
};

TEST_F(LabServe, ABurstIsAnsweredAtOnceEachOnItsOwnSchedule) {
    write_table({kA, kB, kC});
    arrive(kB.mac, 0);
    arrive(kA.mac, 1);
    arrive(kC.mac, 2500);
    const Outcome o = serve(20000);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(3) +
                         "reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "reply sent to inst02 00:30:D3:1A:2B:3C 10.1.1.2\n"
                         "time message 2 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to inst02 00:30:D3:1A:2B:3C 10.1.1.2\n"
                         "time message 3 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 2 of 3 sent to inst02 00:30:D3:1A:2B:3C 10.1.1.2\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to inst02 00:30:D3:1A:2B:3C 10.1.1.2\n"
                         "station: stopped\n");
    // Each time message at the first whole second at or after 1, 3 and 6 s
    // from its reply: the wall clock's seconds begin on the fake's.
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "0 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "1 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "1000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "2000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "2500 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "3000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "4000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "4000 10.1.1.100:49152 -> 10.1.1.2:123 48",
                           "6000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "6000 10.1.1.100:49152 -> 10.1.1.2:123 48",
                           "7000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "9000 10.1.1.100:49152 -> 10.1.1.2:123 48",
                       }));
    // Each reply is the one a single run for that instrument would send.
    EXPECT_EQ(sent_bytes(0), reply_for(kB));
    EXPECT_EQ(sent_bytes(1), reply_for(kA));
    EXPECT_EQ(sent_bytes(4), reply_for(kC));
    std::uint8_t message[ntp::kMessageSize];
    ntp::layout_time_message(message, 1700000001);
    EXPECT_EQ(sent_bytes(2), Bytes(message, message + sizeof message));
}

// The time messages of instruments served together leave as the whole
// seconds they carry begin, as a single run's do; meanwhile the lab is kept
// from its requests for no more than a couple of milliseconds at a time.
TEST_F(LabServe, TimeMessagesLeaveAsTheWholeSecondsTheyCarryBegin) {
    constexpr std::int64_t kSecond = 1000000;
    constexpr std::int64_t kStart = 1700000000 * kSecond;
    write_table({kA, kB});
    const struct {
        const char* what;
        std::int64_t wall_at_start_us;
        fake::WallStep step;  // at 0: none
        fake::LateWake late;  // at 0: none
        std::int64_t a[3], b[3];  // the seconds each carries, after kStart
    } cases[] = {
        // kA is replied to at 0 ms, kB at 1 ms: kB's messages wait for the next second.
        {"the replies as a second begins", kStart, {}, {}, {1, 3, 6}, {2, 4, 7}},
        {"the replies a quarter into a second", kStart + kSecond / 4, {}, {}, {2, 4, 7}, {2, 4, 7}},
        {"a wake 9 ms late: the next second", kStart + kSecond / 4, {}, {1700000, 11000, false}, {3, 4, 7}, {3, 4, 7}},
        // Other programs' work keeps the wake 100 ms before it waiting: the
        // last moments, ahead of them, are on time.
        {"a wake 20 ms late behind the load: still its second", kStart + kSecond / 4, {},
         {1000000, 20000, false, true}, {2, 4, 7}, {2, 4, 7}},
        {"the wall clock stepped an hour back", kStart + kSecond / 4, {2000000, -3600 * kSecond}, {},
         {2, 4 - 3600, 7 - 3600}, {2, 4 - 3600, 7 - 3600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun fresh;
        fake::Net* n = fresh.net();
        const Bytes a = request_from(kA.mac), b = request_from(kB.mac);
        fake::add_arrival(n, a.data(), static_cast<int>(a.size()), "0.0.0.0", 68, 0, fake::kStationIfindex);
        fake::add_arrival(n, b.data(), static_cast<int>(b.size()), "0.0.0.0", 68, 1, fake::kStationIfindex);
        fake::set_wall_clock(n, c.wall_at_start_us);
        if (c.step.at_us != 0) fake::step_wall_clock(n, c.step.at_us, c.step.by_us);
        if (c.late.at_us != 0) fake::wake_late(n, c.late.at_us, c.late.by_us, c.late.behind_load);
        n->stop_at_ms = 9000;
        const std::string path = path_;
        const Outcome o = fresh.run([path] { return serve_file(path); });
        EXPECT_EQ(o.status, 0) << o.err;

        int count[2] = {0, 0};
        for (int i = 0; i < n->sent_count; ++i) {
            const fake::Sent& m = n->sent[i];
            if (m.to.port != net::hton16(ntp::kPort)) continue;
            const bool to_a = m.to.addr == net::inet_addr(kA.address);
            const int k = count[to_a ? 0 : 1]++;
            ASSERT_LT(k, 3);
            SCOPED_TRACE(std::string(to_a ? kA.name : kB.name) + " message " + std::to_string(k + 1));
            const std::uint8_t* t = m.bytes + ntp::kTransmitTime;
            const std::int64_t stamp =
                static_cast<std::uint32_t>(t[0] << 24 | t[1] << 16 | t[2] << 8 | t[3]) - ntp::kUnixToNtpOffset;
            EXPECT_EQ(stamp, kStart / kSecond + (to_a ? c.a[k] : c.b[k]));
            EXPECT_GE(m.wall_us, stamp * kSecond);
            EXPECT_LT(m.wall_us, stamp * kSecond + ntp::kLateUs);
            EXPECT_GE(m.at_ms, (to_a ? 0 : 1) + ntp::kPushAfterMs[k]);
            EXPECT_TRUE(m.ahead) << "sent ahead of the load";
        }
        EXPECT_FALSE(n->ahead) << "the lab's ordinary place given back";
        EXPECT_EQ(count[0], 3);
        EXPECT_EQ(count[1], 3);
        EXPECT_LE(n->longest_busy_us, 3000);
    }
}

// A look at this computer's clock may take its time (on Windows, w32tm's
// run): it waits while a time message is near, so that none leaves late.
TEST_F(LabServe, ALookAtTheClockWaitsWhileATimeMessageIsNear) {
    constexpr std::int64_t kSecond = 1000000;
    constexpr std::int64_t kStart = 1700000000 * kSecond;
    write_table({kA});
    fake::Net* n = run_.net();
    n->clock_sync_takes_us = 1500000;
    // Replied to at 9.9 s: its messages are owed at 11, 13 and 16 s, and the
    // lab's look every 10 s would keep it from 10 to 11.5 s.
    arrive(kA.mac, 9900);
    const Outcome o = serve(20000);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::int64_t seconds[] = {11, 13, 16};
    int count = 0;
    for (int i = 0; i < n->sent_count && count < 3; ++i) {
        const fake::Sent& m = n->sent[i];
        if (m.to.port != net::hton16(ntp::kPort)) continue;
        const std::uint8_t* t = m.bytes + ntp::kTransmitTime;
        const std::int64_t stamp =
            static_cast<std::uint32_t>(t[0] << 24 | t[1] << 16 | t[2] << 8 | t[3]) - ntp::kUnixToNtpOffset;
        SCOPED_TRACE("message " + std::to_string(count + 1));
        EXPECT_EQ(stamp, kStart / kSecond + seconds[count]);
        EXPECT_LT(m.wall_us, stamp * kSecond + ntp::kLateUs);
        ++count;
    }
    EXPECT_EQ(count, 3);
    EXPECT_GE(n->clock_looks, 2);  // looked again all the same, once the messages allowed
}

// Whether this computer's own clock is synchronised is said at the start,
// and again each time that changes, however often the lab looks.
TEST_F(LabServe, ItSaysWhetherThisComputersClockIsSynchronisedAndWhenThatChanges) {
    write_table({kA});
    fake::clock_sync_from(run_.net(), 0, net::ClockSync::kNotSynchronised);
    fake::clock_sync_from(run_.net(), 25000, net::ClockSync::kSynchronised);
    fake::clock_sync_from(run_.net(), 45000, net::ClockSync::kUnknown);
    arrive(kA.mac, 12000);
    const Outcome o = serve(52000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "station: serving 1 instrument from " + path_ + " as 10.1.1.100 on lab0\n"
                     "station: WARNING: this computer's clock is not synchronised (maximum error 16 s or more): the "
                     "instruments are given its time all the same; set up its time sync (timedatectl status shows it)\n"
                     "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                     "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                     "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                     "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n" +
                         std::string(kClockSynchronised) +
                         "station: whether this computer's clock is synchronised cannot be told (adjtimex failed with "
                         "error code 1): the instruments are given its time\n"
                         "station: stopped\n");
}

TEST_F(LabServe, ARepeatedRequestStartsTheScheduleOver) {
    write_table({kA});
    arrive(kA.mac, 0);
    arrive(kA.mac, 2500);
    const Outcome o = serve(12000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "0 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "1000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "2500 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "4000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "6000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "9000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                       }));
}

TEST_F(LabServe, AnUnknownInstrumentIsNamedOnceAMinuteAndSentNothing) {
    write_table({kA, kC});
    arrive(kUnknown, 0);
    arrive(kUnknown, 30000);
    arrive(kUnknown, 61000);
    const Outcome o = serve(70000);
    const std::string named =
        "unknown instrument 00:1B:44:11:3A:B7 asked for an address; to serve it, add a line such as: "
        "00:1B:44:11:3A:B7 10.1.1.1 inst01\n";
    EXPECT_EQ(o.out, start_line(2) + named + named + "station: stopped\n");
    EXPECT_EQ(run_.net()->sent_count, 0);
}

// Two unknown instruments asking together are offered two lines that could
// both go into the table; one asking again is offered its line again.
TEST_F(LabServe, UnknownInstrumentsAreOfferedLinesOfTheirOwn) {
    write_table({kA, kC});
    const Bytes other = {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB8};
    arrive(kUnknown, 0);
    arrive(other, 10);
    arrive(kUnknown, 61000);
    const Outcome o = serve(70000);
    EXPECT_EQ(o.out, start_line(2) +
                         "unknown instrument 00:1B:44:11:3A:B7 asked for an address; to serve it, add a line such as: "
                         "00:1B:44:11:3A:B7 10.1.1.1 inst01\n"
                         "unknown instrument 00:1B:44:11:3A:B8 asked for an address; to serve it, add a line such as: "
                         "00:1B:44:11:3A:B8 10.1.1.3 inst03\n"
                         "unknown instrument 00:1B:44:11:3A:B7 asked for an address; to serve it, add a line such as: "
                         "00:1B:44:11:3A:B7 10.1.1.1 inst01\n"
                         "station: stopped\n");
    EXPECT_EQ(run_.net()->sent_count, 0);
}

TEST_F(LabServe, OtherDatagramsAreCountedOnceAMinute) {
    write_table({kA});
    const Bytes garbage = {1, 2, 3};
    fake::add_arrival(run_.net(), garbage.data(), 3, "0.0.0.0", 68, 30, fake::kStationIfindex);
    fake::add_arrival(run_.net(), garbage.data(), 3, "10.1.1.9", 5000, 40, fake::kStationIfindex);
    fake::add_arrival(run_.net(), garbage.data(), 3, "10.1.1.9", 5000, 50, fake::kStationIfindex);
    fake::add_arrival(run_.net(), garbage.data(), 3, "10.1.1.9", 5000, 60100, fake::kStationIfindex);
    const Outcome o = serve(61000);
    EXPECT_EQ(o.out, start_line(1) +
                         "passed over 1 datagram that was no instrument's request, in the last minute at most\n"
                         "passed over 3 datagrams that were no instrument's request, in the last minute at most\n"
                         "station: stopped\n");
    EXPECT_EQ(run_.net()->sent_count, 0);
}

// A client's time request from `addr`: version 4, poll 6, its own
// transmit timestamp made of `tag`.
Bytes time_request(std::uint8_t tag = 0x5A, std::uint8_t first = 4 << 3 | 3) {
    Bytes r(48, 0);
    r[0] = first;
    r[2] = 6;
    for (int i = 40; i < 48; ++i) r[i] = static_cast<std::uint8_t>(tag + i);
    return r;
}

void ask_time(fake::Net* n, const Bytes& r, const char* from, std::int64_t at, int ifindex = fake::kStationIfindex) {
    fake::add_time_request(n, r.data(), static_cast<int>(r.size()), from, at, ifindex);
}

// The instruments that ask for their time are answered at the station
// address, listed or not, from it and by its card: mode 4, the request's
// version, poll and transmit timestamp as the origin, the arrival as the
// receive time, this computer's clock as the fake says it is (synchronised,
// by whom unknown: stratum 10, LOCL, its maximum error as the dispersion).
// Anything else at port 123 is counted, never answered.
TEST_F(LabServe, TimeRequestsAreAnsweredAtTheStationAddress) {
    write_table({kA});
    fake::Net* n = run_.net();
    ask_time(n, time_request(0x10), "10.1.1.101", 100);
    ask_time(n, time_request(0x20, 3 << 3 | 3), "10.1.1.50", 200);  // unlisted, version 3
    ask_time(n, time_request(0x30), "192.168.5.5", 300, fake::kOtherIfindex);
    ask_time(n, time_request(0x40, 2 << 3 | 6), "10.1.1.50", 400);  // a control query
    const Bytes short_one(47, 0x23);
    ask_time(n, short_one, "10.1.1.50", 500);
    ask_time(n, time_request(0x50, 0 << 3 | 3), "10.1.1.50", 600);  // version 0
    arrive(kA.mac, 700);  // its BOOTP request is served as ever
    const Outcome o = serve(61000);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, start_line(1) +
                         "passed over 1 time request on another card than the station address's, in the last minute "
                         "at most\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "passed over 3 datagrams at port 123 that were no time request, in the last minute at most\n"
                         "station: stopped\n");
    const std::vector<std::string> s = sends();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], "100 10.1.1.100:123 -> 10.1.1.101:50123 48");
    EXPECT_EQ(s[1], "200 10.1.1.100:123 -> 10.1.1.50:50123 48");
    EXPECT_EQ(s[2], "700 10.1.1.100:67 -> 255.255.255.255:68 300");
    for (int i = 0; i < 2; ++i) {
        const Bytes answer = sent_bytes(i);
        const Bytes asked = time_request(i == 0 ? 0x10 : 0x20);
        EXPECT_EQ(answer[0], (i == 0 ? 4 : 3) << 3 | 4) << "leap 0, the request's version, mode 4";
        EXPECT_EQ(answer[1], 10);
        EXPECT_EQ(answer[2], 6);
        EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 16),
                  (Bytes{0, 0, 0, 0, 0, 0, 0, 0x41, 'L', 'O', 'C', 'L'}))
            << "no root delay, 1 ms dispersion, the local reference";
        EXPECT_EQ(Bytes(answer.begin() + 24, answer.begin() + 32), Bytes(asked.begin() + 40, asked.end()));
        const std::uint64_t received = ntp::timestamp(1700000000LL * 1000000 + (i + 1) * 100000);
        Bytes expected_receive(8);
        for (int b = 0; b < 8; ++b) expected_receive[b] = static_cast<std::uint8_t>(received >> (56 - 8 * b));
        EXPECT_EQ(Bytes(answer.begin() + 32, answer.begin() + 40), expected_receive);
        EXPECT_GE(Bytes(answer.begin() + 40, answer.end()), expected_receive) << "sent after it came";
    }
}

// A client past its rate gets a RATE kiss now and then, otherwise nothing,
// and is counted; another instrument asking meanwhile is answered.
TEST_F(LabServe, AFloodOfTimeRequestsIsLimitedAndCountedWhileOthersAreAnswered) {
    write_table({kA});
    fake::Net* n = run_.net();
    for (int i = 0; i < 400; ++i) {
        ask_time(n, time_request(static_cast<std::uint8_t>(i)), "10.1.1.66", 1000 + i / 2);  // 2000 a second
        if (i == 300) ask_time(n, time_request(0x77), "10.1.1.101", 1000 + i / 2);
    }
    const Outcome o = serve(61000);
    int answers = 0, kisses = 0, to_instrument = 0;
    for (int i = 0; i < n->sent_count; ++i) {
        const Bytes b = sent_bytes(i);
        char to[32];
        fake::endpoint_text(n->sent[i].to, to, sizeof to);
        if (std::string(to) == "10.1.1.101:50123") {
            ++to_instrument;
            EXPECT_EQ(b[1], 10);
        } else if (b[1] == 0) {
            ++kisses;
            EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 16), (Bytes{'R', 'A', 'T', 'E'}));
        } else {
            ++answers;
        }
    }
    EXPECT_EQ(answers, 16) << "its start-up burst";
    EXPECT_EQ(kisses, 1) << "one kiss in its 200 ms";
    EXPECT_EQ(to_instrument, 1);
    EXPECT_EQ(o.out, start_line(1) +
                         "passed over 1 time request past its client's rate, in the last minute at most\n"
                         "passed over 383 time requests past its client's rate, in the last minute at most\n"
                         "station: stopped\n")
        << "the first at once, the rest at the stop: 384 in all, its kiss among them";
}

// Another program on port 123 of the station address answers the time
// requests: named once, and the rest served as before.
TEST_F(LabServe, ATimeServerAlreadyOnPort123IsNamedAndTheRestServed) {
    write_table({kA});
    fake::Net* n = run_.net();
    fake::fail_call(n, fake::kBind, 3, 98);  // port 67, the time messages' socket, then port 123
    n->holder = net::PortHolder{812, "chronyd", "", false};
    arrive(kA.mac, 100);
    const Outcome o = serve(2000);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, start_line(1) +
                         "station: port 123 of 10.1.1.100 is held by chronyd (process 812): it answers the "
                         "instruments' time requests\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopping with time messages still due to 1 instrument, not sent: instr1 "
                         "00:01:E6:02:E4:51 10.1.1.101 (2 and 3 of 3)\n"
                         "station: stopped\n");
}

// Told to answer only while this computer's clock is synchronised, the lab
// says nothing otherwise: no kiss, which clients read as "go away".
TEST_F(LabServe, TimeRequestsGoUnansweredWhileTheClockIsNotSynchronisedIfToldSo) {
    write_table({kA});
    fake::Net* n = run_.net();
    fake::clock_sync_from(n, 0, net::ClockSync::kNotSynchronised);
    fake::clock_sync_from(n, 15000, net::ClockSync::kSynchronised);
    ask_time(n, time_request(), "10.1.1.101", 100);
    ask_time(n, time_request(), "10.1.1.101", 21000);
    n->stop_at_ms = 61000;
    fake::set_wall_clock(n, 1700000000LL * 1000000);
    const std::string path = path_;
    const Outcome o = run_.run([path] {
        const std::uint8_t station[4] = {10, 1, 1, 100};
        static lab::Table table;
        lab::Refusal refusal;
        if (!lab::read_table(path.c_str(), station, &table, &refusal)) return 9;
        return lab::serve(kStation, path.c_str(), table, lab::Choices{nullptr, true});
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("1 time request while this computer's clock was not synchronised"), std::string::npos)
        << o.out;
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0], "21000 10.1.1.100:123 -> 10.1.1.101:50123 48");
}

// A lab of one: the instrument of the station's values, served as a lab
// serves its table, its time requests answered; a reload has no table to
// read, and says so.
TEST_F(LabServe, ALabOfOneServesTheValuesInstrumentAndHasNoTableToReload) {
    fake::Net* n = run_.net();
    arrive(kB.mac, 100);
    ask_time(n, time_request(), "10.1.1.20", 200);
    n->reload_at_ms[0] = 7500;
    n->reload_count = 1;
    n->reload_quiet[0] = false;
    std::snprintf(n->reload_path, sizeof n->reload_path, "%s", path_.c_str());
    n->stop_at_ms = 8000;
    fake::set_wall_clock(n, 1700000000LL * 1000000);
    const std::string status = path_ + ".json";
    const Outcome o = run_.run([status] {
        const StationValues values{"10.1.1.100", "10.1.1.20", {0x02, 0xAB, 0xCD, 0x00, 0x11, 0x22}, "lab-07"};
        static lab::Table table;
        lab::table_of_one(values, &table);
        return lab::serve(values, nullptr, table, lab::Choices{status.c_str()});
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "station: serving 1 instrument from the station's values as 10.1.1.100 on lab0\n" +
                  std::string(kClockSynchronised) +
                  "reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                  "time message 1 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                  "time message 2 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                  "time message 3 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                  "station: a lab of one reads no table again: its instrument comes from its options, taken at its "
                  "start; start it again to change them\n"
                  "station: stopped\n");
    const std::vector<std::string> s = sends();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0], "100 10.1.1.100:67 -> 255.255.255.255:68 300");
    EXPECT_EQ(s[1], "200 10.1.1.100:123 -> 10.1.1.20:50123 48");
    std::FILE* f = std::fopen(status.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    static char text[lab::kStatusTextSize];
    const std::size_t len = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    std::remove(status.c_str());
    std::remove((path_ + ".html").c_str());
    lab::ReadStatus back;
    char why[128];
    ASSERT_TRUE(lab::read_status(text, len, 0, &back, why, sizeof why)) << why;
    EXPECT_STREQ(back.status.table_path, "the station's values");
    EXPECT_EQ(back.table.count, 1);
    EXPECT_STREQ(back.table.instruments[0].name, "lab-07");
    EXPECT_EQ(back.status.instruments[0].time_requests, 1);
}

// What the lab cannot serve is named, once a minute for each instrument and
// reason: an instrument of the table on another network, one that asks from
// an address. An unknown client on another network is the site's, and only
// counted, with the interface.
TEST_F(LabServe, RequestsItCannotServeAreNamedOnceAMinuteAndSentNothing) {
    write_table({kA});
    arrive(kA.mac, 0, fake::kOtherIfindex);  // a listed instrument on the site's network
    arrive(kUnknown, 10, fake::kOtherIfindex);
    arrive(kA.mac, 20, fake::kOtherIfindex);  // told already
    arrive(kA.mac, 30, fake::kStationIfindex, "10.1.1.77");  // from an address it holds
    arrive(kA.mac, 40, fake::kStationIfindex, "10.1.1.77");
    arrive(kA.mac, 61000, fake::kOtherIfindex);
    const Outcome o = serve(62000);
    const std::string elsewhere =
        "instr1 00:01:E6:02:E4:51 10.1.1.101 asked on site0, not on the instruments' network (lab0): sent nothing\n";
    EXPECT_EQ(o.out, start_line(1) + elsewhere +
                         "passed over 1 request on site0 from hardware addresses not in the table, in the last "
                         "minute at most\n"
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked from 10.1.1.77, not from 0.0.0.0: sent nothing; "
                         "it is served when it asks without an address\n" +
                         elsewhere + "station: stopped\n");
    EXPECT_EQ(run_.net()->sent_count, 0);
}

// A busy site's LAN beside the lab: its machines asking are counted in one
// line a minute with their interface, and a flood of strangers on either
// network cannot push out what was told of the instruments of the table.
TEST_F(LabServe, ABusySiteIsCountedAndCannotPushOutTheInstrumentsLines) {
    write_table({kA});
    arrive(kA.mac, 0, fake::kStationIfindex, "10.1.1.77");
    std::int64_t at = 100;
    for (int k = 0; k < 300; ++k) arrive(mac_of(k), at++, fake::kOtherIfindex);
    for (int k = 300; k < 460; ++k) arrive(mac_of(k), at++, fake::kStationIfindex);  // more than it remembers
    arrive(kA.mac, 6000, fake::kStationIfindex, "10.1.1.77");  // told 6 s ago: not again
    arrive(kA.mac, 6010, fake::kOtherIfindex);
    for (int k = 0; k < 300; ++k) arrive(mac_of(k), 61000 + k, fake::kOtherIfindex);
    const Outcome o = serve(62000);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = split_lines(o.out);
    int strangers_named = 0;
    for (const std::string& l : lines) strangers_named += l.rfind("unknown instrument 02:00:5E:", 0) == 0;
    EXPECT_EQ(strangers_named, 128) << "as many strangers on the instruments' network as it remembers";
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked from 10.1.1.77, not from 0.0.0.0: sent nothing; "
                         "it is served when it asks without an address"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked on site0, not on the instruments' network (lab0): "
                         "sent nothing"),
              1);
    // The first stranger is counted at once, the rest of the minute together
    // as the minute ends, and what came after at the stop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "passed over 1 request on site0 from hardware addresses not in the table, in the last minute "
                         "at most"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "passed over 299 requests on site0 from hardware addresses not in the table, 32 requests on "
                         "lab0 from hardware addresses not in the table, in the last minute at most"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "passed over 300 requests on site0 from hardware addresses not in the table, in the last "
                         "minute at most"),
              1);
    EXPECT_EQ(lines.size(), 2u + 1 + 128 + 1 + 1 + 1 + 1 + 1) << o.out;
    EXPECT_EQ(run_.net()->sent_count, 0);
}

// A client of the table that floods with the same request is answered once
// a second for each kind of request; the rest are counted, and the count
// told at the stop. A DHCP DISCOVER and the REQUEST after it are two kinds.
TEST_F(LabServe, AFloodFromAnInstrumentIsAnsweredOnceASecondForEachKind) {
    write_table({kA});
    for (int k = 0; k < 500; ++k) arrive(kA.mac, k);
    const Bytes discover = dhcp_request_from(kA.mac, 1), request = selecting(kA.mac, {10, 1, 1, 101});
    fake::add_arrival(run_.net(), discover.data(), static_cast<int>(discover.size()), "0.0.0.0", 68, 600,
                      fake::kStationIfindex);
    fake::add_arrival(run_.net(), request.data(), static_cast<int>(request.size()), "0.0.0.0", 68, 610,
                      fake::kStationIfindex);
    fake::add_arrival(run_.net(), request.data(), static_cast<int>(request.size()), "0.0.0.0", 68, 620,
                      fake::kStationIfindex);
    arrive(kA.mac, 1000);  // a second after the first: answered
    const Outcome o = serve(1500);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, o.out.find("station: stopping")),
              start_line(1) +
                  "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                  "passed over 1 request repeated within a second of one answered, in the last minute at most\n"
                  "OFFER sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                  "ACK sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                  "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                  "passed over 499 requests repeated within a second of one answered, in the last minute at most\n");
    // The replies, and one look at whether the instrument holds its address
    // yet, after the ACK.
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "0 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "600 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "610 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "610 10.1.1.100:49153 -> 10.1.1.101:9 0",
                           "1000 10.1.1.100:67 -> 255.255.255.255:68 300",
                       }));
}

// `r` with the transaction id `xid`.
Bytes with_xid(Bytes r, std::uint32_t xid) {
    for (int i = 0; i < 4; ++i) r[bootp::kXid + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
    return r;
}

// A client with a saved lease for an old address starts over: its
// INIT-REBOOT is NAKed, and its new exchange (a new transaction id) is
// answered at once, its SELECTING REQUEST within a second of the first.
TEST_F(LabServe, AClientThatStartsOverIsAnsweredAtOnce) {
    write_table({kA});
    arrive_bytes(with_xid(dhcp_request_from(kA.mac, 3, {50, 4, 10, 1, 1, 77}), 0xA), 0);
    arrive_bytes(with_xid(dhcp_request_from(kA.mac, 1), 0xB), 53);
    arrive_bytes(with_xid(selecting(kA.mac, {10, 1, 1, 101}), 0xB), 103);
    arrive_bytes(with_xid(selecting(kA.mac, {10, 1, 1, 101}), 0xB), 400);  // its retransmission: passed over
    const Outcome o = serve(1000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(1) +
                         "NAK sent to instr1 00:01:E6:02:E4:51 10.1.1.101: it asked for 10.1.1.77\n"
                         "OFFER sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "ACK sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "passed over 1 request repeated within a second of one answered, in the last minute at "
                         "most\n"
                         "station: stopped\n");
    const std::vector<std::string> sent = sends();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
              (std::vector<std::string>{"0 10.1.1.100:67 -> 255.255.255.255:68 300",
                                        "53 10.1.1.100:67 -> 255.255.255.255:68 300",
                                        "103 10.1.1.100:67 -> 255.255.255.255:68 300"}));
}

// A flood of ever-new transaction ids is answered a few times a second at
// most; every request passed over is counted, the count said as its minute
// ends whether or not another request comes, and what is left at the stop.
TEST_F(LabServe, AFloodIsCountedWholeAndToldAsItsMinuteEnds) {
    write_table({kA, kB});
    for (int k = 0; k < 1000; ++k) arrive_bytes(with_xid(dhcp_request_from(kA.mac, 1), 1000 + k), k / 10);
    arrive(kB.mac, 65000);
    for (int k = 0; k < 90; ++k) arrive_bytes(with_xid(dhcp_request_from(kA.mac, 1), 1), 70000 + k / 10);
    const Outcome o = serve(75000);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = split_lines(o.out);
    const int offers = static_cast<int>(
        std::count(lines.begin(), lines.end(), "OFFER sent to instr1 00:01:E6:02:E4:51 10.1.1.101"));
    // 1000 in 100 ms: eight; then one of the same request repeated for 9 ms.
    EXPECT_EQ(offers, 8 + 1);
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto first = at("passed over 1 request repeated within a second of one answered, in the last minute at most");
    const auto minute = at(
        "passed over 991 requests repeated within a second of one answered, in the last minute at most");
    const auto reply = at("reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20");
    const auto stop = at(
        "passed over 89 requests repeated within a second of one answered, in the last minute at most");
    EXPECT_LT(first, minute);
    EXPECT_LT(minute, reply) << "told as the minute ended, before the next request";
    EXPECT_LT(reply, stop);
    EXPECT_LT(stop, static_cast<long>(lines.size())) << o.out;
}

// The lab answers BOOTREQUESTs only: op 1, Ethernet, a six-byte hardware
// address, a whole header. Anything else with a listed MAC is counted.
TEST_F(LabServe, WhatIsNoRequestIsNotAnswered) {
    write_table({kA});
    struct Case {
        const char* what;
        std::uint8_t op, htype, hlen;
        std::size_t len;
    };
    const Case cases[] = {
        {"a reply, hardware type 0, 34 bytes", 2, 0, 6, 34},
        {"a reply, whole", 2, 1, 6, 300},
        {"hardware type 0", 1, 0, 6, 300},
        {"a hardware address of 8 bytes", 1, 1, 8, 300},
        {"a request cut at 34 bytes", 1, 1, 6, 34},
    };
    std::int64_t at = 0;
    for (const Case& c : cases) {
        Bytes r = request_from(kA.mac);
        r[bootp::kOp] = c.op;
        r[bootp::kHtype] = c.htype;
        r[bootp::kHtype + 1] = c.hlen;
        r.resize(c.len);
        fake::add_arrival(run_.net(), r.data(), static_cast<int>(r.size()), "0.0.0.0", 68, at += 10,
                          fake::kStationIfindex);
    }
    const Outcome o = serve(8000);
    // The first at once, the other four at the stop: none is left untold.
    EXPECT_EQ(o.out, start_line(1) +
                         "passed over 1 datagram that was no instrument's request, in the last minute at most\n"
                         "passed over 4 datagrams that were no instrument's request, in the last minute at most\n"
                         "station: stopped\n");
    EXPECT_EQ(run_.net()->sent_count, 0);
}

// Whether the instrument holds its address is judged by the neighbour
// (ARP) entry the probe has this computer make: its own hardware address
// there means it does, whatever its firewall does with the probe; another
// device's means the address is taken, and no clock goes there. Where the
// table cannot be read (Wine), an error back from the address counts alone.
TEST_F(LabServe, TheNeighbourTableSaysWhoHoldsTheAddress) {
    const std::uint8_t other[6] = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x99};
    const char* const kAnswers =
        "instr1 00:01:E6:02:E4:51 10.1.1.101 answers at its address after 1.0 s: its time messages follow";
    const char* const kWaited =
        "instr1 00:01:E6:02:E4:51 10.1.1.101 did not answer at its address within 15 s: its time messages go all "
        "the same";
    const struct {
        const char* what;
        const std::uint8_t* mac;  // who holds 10.1.1.101 from 1060 ms; nullptr: no one
        bool errors;              // the probe comes back as an error
        bool table_unknown;
        const std::uint8_t* stale;  // whose entry the table has from before the ACK, its device gone; nullptr: none
        const char* line;           // after the ACK
        int messages;
    } cases[] = {
        {"a firewall that drops the probe silently", kA.mac.data(), false, false, nullptr, kAnswers, 3},
        {"a firewall that refuses it (host prohibited)", kA.mac.data(), true, false, nullptr, kAnswers, 3},
        {"another device on the address", other, true, false, nullptr,
         "ADDRESS IN USE: instr1 00:01:E6:02:E4:51 10.1.1.101 is given an address another device holds, "
         "02:00:5E:00:00:99: no time message goes there; take that device off the address, or give the instrument "
         "another in the table",
         0},
        {"no table to read: the error alone", kA.mac.data(), true, true, nullptr, kAnswers, 3},
        {"no table, no error: waited for 15 s", kA.mac.data(), false, true, nullptr, kWaited, 3},
        // An entry from before the ACK may be stale: alone, it is no proof;
        // confirmed by the device since the ACK, it is.
        {"its own entry from before, and nothing more", nullptr, false, false, kA.mac.data(), kWaited, 3},
        {"its own entry from before, confirmed again behind a silent firewall", kA.mac.data(), false, false,
         kA.mac.data(), kAnswers, 3},
        {"another device's entry from before, that device gone", kA.mac.data(), false, false, other, kAnswers, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun fresh;
        fake::Net* n = fresh.net();
        write_table({kA});
        const Bytes discover = dhcp_request_from(kA.mac, 1), request = selecting(kA.mac, {10, 1, 1, 101});
        fake::add_arrival(n, discover.data(), static_cast<int>(discover.size()), "0.0.0.0", 68, 0,
                          fake::kStationIfindex);
        fake::add_arrival(n, request.data(), static_cast<int>(request.size()), "0.0.0.0", 68, 100,
                          fake::kStationIfindex);
        if (c.stale != nullptr) {
            fake::answers_from(n, "10.1.1.101", -60000, c.stale, false);
            fake::Answering& gone = n->answering[n->answering_count - 1];
            gone.resolved_at = gone.confirmed_at = 0;  // as the lab starts
            gone.left_ms = 0;
        }
        if (c.mac != nullptr) fake::answers_from(n, "10.1.1.101", 1060, c.mac, c.errors);
        n->neighbours_unknown = c.table_unknown;
        n->stop_at_ms = 25000;
        fake::set_wall_clock(n, 1700000000LL * 1000000);
        const std::string path = path_;
        const Outcome o = fresh.run([path] { return serve_file(path); });
        EXPECT_EQ(o.status, 0) << o.err;
        const std::vector<std::string> lines = split_lines(o.out);
        ASSERT_GE(lines.size(), 5u) << o.out;
        EXPECT_EQ(lines[4], c.line) << o.out;
        int messages = 0;
        std::int64_t first = -1;
        for (int i = 0; i < n->sent_count; ++i)
            if (n->sent[i].to.port == net::hton16(ntp::kPort)) {
                if (first < 0) first = n->sent[i].at_ms;
                ++messages;
            }
        EXPECT_EQ(messages, c.messages);
        // A firewalled instrument's clock within about 2 s of its address.
        if (c.messages > 0 && c.line == kAnswers && !c.errors) {
            EXPECT_LE(first, 1060 + 2000) << "first time message at " << first;
        }
    }
}

// Instruments waited for at their addresses are looked for a moment at a
// time, not at each datagram, and with one read of the neighbour table for
// them all: a whole table's burst comes in hundreds of datagrams, and
// leaves as many instruments waited for.
TEST_F(LabServe, TheInstrumentsWaitedForAreLookedForOnceAMomentNotAtEachDatagram) {
    constexpr int kWaited = 20, kDatagrams = 1000;
    constexpr std::int64_t kRunMs = 400, kLookEveryMs = 20;
    std::vector<std::string> addresses, names;
    std::vector<Listed> listed;
    for (int i = 0; i < kWaited; ++i) {
        addresses.push_back("10.1.1." + std::to_string(30 + i));
        names.push_back("wait" + std::string(i < 10 ? "0" : "") + std::to_string(i));  // six characters
    }
    for (int i = 0; i < kWaited; ++i)
        listed.push_back({{0x02, 0x00, 0x5E, 0x00, 0x0A, static_cast<std::uint8_t>(i)}, addresses[i].c_str(),
                          names[i].c_str()});
    write_table(listed);
    for (int i = 0; i < kWaited; ++i) {
        const std::uint8_t last = static_cast<std::uint8_t>(30 + i);
        arrive_bytes(selecting(listed[i].mac, {10, 1, 1, last}), i);
    }
    // Datagrams that are no request, ten a millisecond, while all of them
    // are waited for.
    Bytes other = request_from(kA.mac);
    other[0] = 2;
    for (int k = 0; k < kDatagrams; ++k) arrive_bytes(other, 100 + k / 10);
    const Outcome o = serve(kRunMs);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = split_lines(o.out);
    const auto acks =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ACK sent", 0) == 0; });
    EXPECT_EQ(acks, kWaited) << o.out;
    // One read for all of them, at most every 20 ms.
    const int reads = run_.net()->neighbour_reads;
    EXPECT_GE(reads, 1);
    EXPECT_LE(reads, static_cast<int>(kRunMs / kLookEveryMs + 1)) << reads;
}

// A DHCP client of the table is offered its address and acked; its time
// messages wait until it answers there, as a client that checks its
// address for seconds first does: the first at the next whole second, the
// others 2 s and 3 s on.
// A BOOTP instrument beside it is served as ever.
TEST_F(LabServe, ADhcpInstrumentGetsItsAddressAndItsClockOnceItHoldsTheAddress) {
    write_table({kA, kB});
    arrive_bytes(dhcp_request_from(kA.mac, 1), 0);
    arrive_bytes(selecting(kA.mac, {10, 1, 1, 101}), 100);
    arrive(kB.mac, 200);
    fake::answers_from(run_.net(), "10.1.1.101", 3500);
    const Outcome o = serve(11000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(2) +
                         "OFFER sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "ACK sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 1 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 2 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 answers at its address after 4.0 s: its time messages "
                         "follow\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopped\n");
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "0 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "100 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "100 10.1.1.100:49153 -> 10.1.1.101:9 0",
                           "200 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "1100 10.1.1.100:49153 -> 10.1.1.101:9 0",
                           "2000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           // A probe due as a time message's second begins goes after it.
                           "2102 10.1.1.100:49153 -> 10.1.1.101:9 0",
                           "3102 10.1.1.100:49153 -> 10.1.1.101:9 0",
                           "4000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "4104 10.1.1.100:49153 -> 10.1.1.101:9 0",
                           "5000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "7000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "7000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "10000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                       }));
    // The OFFER byte for byte: the fixed header, then 53 first, 54, the
    // infinite times, the mask and the name.
    const fake::Sent& offer = run_.net()->sent[0];
    const Bytes options(offer.bytes + bootp::kOptions, offer.bytes + bootp::kOptions + 42);
    EXPECT_EQ(options, concat({{53, 1, 2}, {54, 4, 10, 1, 1, 100}, {51, 4, 255, 255, 255, 255},
                               {58, 4, 255, 255, 255, 255}, {59, 4, 255, 255, 255, 255}, {1, 4, 255, 255, 255, 0},
                               {12, 6, 'i', 'n', 's', 't', 'r', '1'}, {255}}));
    EXPECT_EQ(Bytes(offer.bytes + bootp::kYiaddr, offer.bytes + bootp::kGiaddr), (Bytes{10, 1, 1, 101, 10, 1, 1, 100}));
    EXPECT_EQ(sent_bytes(3), reply_for(kB)) << "the BOOTP reply beside it, as ever";
}

// One that never answers at its address gets its time messages all the same
// after a while, and says so.
TEST_F(LabServe, ADhcpInstrumentThatNeverAnswersGetsItsClockAfterAWhile) {
    write_table({kA});
    arrive_bytes(selecting(kA.mac, {10, 1, 1, 101}), 0);
    const Outcome o = serve(22000);
    EXPECT_EQ(o.out, start_line(1) +
                         "ACK sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 did not answer at its address within 15 s: its time "
                         "messages go all the same\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopped\n");
    const std::vector<std::string> sent = sends();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& l) { return l.find(":9 0") != l.npos; }),
              15);
    EXPECT_EQ(sent.back(), "20000 10.1.1.100:49152 -> 10.1.1.101:123 48");
}

// One that answers at once gets its time messages as a BOOTP instrument
// does after its reply: at the whole seconds at or after 1, 3 and 6 s from
// the ACK.
TEST_F(LabServe, ADhcpInstrumentThatAnswersAtOnceGetsItsClockAsABootpOne) {
    write_table({kA});
    arrive_bytes(selecting(kA.mac, {10, 1, 1, 101}), 500);
    fake::answers_from(run_.net(), "10.1.1.101", 0);
    const Outcome o = serve(8000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "500 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "500 10.1.1.100:49153 -> 10.1.1.101:9 0",
                           "2000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "4000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "7000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                       }));
}

// Each request is answered as its state calls for, or not at all, and said.
TEST_F(LabServe, EachDhcpRequestIsAnsweredAsItsStateCallsFor) {
    write_table({kA});
    const Bytes station = {54, 4, 10, 1, 1, 100}, other_server = {54, 4, 10, 1, 1, 7};
    const Bytes own = {10, 1, 1, 101};
    struct Case {
        const char* what;
        Bytes request;
        const char* from;
        const char* line;  // "" for none
    };
    const Case cases[] = {
        {"SELECTING another address", selecting(kA.mac, {10, 1, 1, 50}), "0.0.0.0",
         "NAK sent to instr1 00:01:E6:02:E4:51 10.1.1.101: it asked for 10.1.1.50"},
        {"SELECTING another server", dhcp_request_from(kA.mac, 3, concat({{50, 4}, own, other_server})), "0.0.0.0",
         "instr1 00:01:E6:02:E4:51 10.1.1.101 took the offer of another DHCP server, 10.1.1.7: sent nothing; that "
         "server gives it its address"},
        {"INIT-REBOOT with an old address", dhcp_request_from(kA.mac, 3, {50, 4, 10, 1, 1, 9}), "0.0.0.0",
         "NAK sent to instr1 00:01:E6:02:E4:51 10.1.1.101: it asked for 10.1.1.9"},
        {"RENEWING its address: the ACK to it", dhcp_request_from(kA.mac, 3, {}, own), "10.1.1.101",
         "ACK sent to instr1 00:01:E6:02:E4:51 10.1.1.101"},
        {"DECLINE", dhcp_request_from(kA.mac, 4, concat({{50, 4}, own, station})), "0.0.0.0",
         "ADDRESS IN USE: instr1 00:01:E6:02:E4:51 10.1.1.101 declined 10.1.1.101, which another device on the "
         "network holds: take that device off the address, or give the instrument another in the table; it is "
         "offered nothing for a minute"},
        {"DECLINE again within a minute: said once", dhcp_request_from(kA.mac, 4, concat({{50, 4}, own, station})),
         "0.0.0.0", ""},
        {"RELEASE", dhcp_request_from(kA.mac, 7, station, own), "10.1.1.101",
         "RELEASE from instr1 00:01:E6:02:E4:51 10.1.1.101: it gives its address back"},
        {"INFORM", dhcp_request_from(kA.mac, 8, {}, own), "10.1.1.101",
         "ACK sent to instr1 00:01:E6:02:E4:51 10.1.1.101 for its INFORM"},
        {"relayed", [] {
             Bytes r = dhcp_request_from(kA.mac, 1);
             const std::uint8_t relay[4] = {10, 9, 9, 1};
             std::copy(relay, relay + 4, r.begin() + bootp::kGiaddr);
             return r;
         }(),
         "10.9.9.1",
         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked through a relay agent at 10.9.9.1: sent nothing; the lab serves "
         "its own network only"},
        {"an unknown hardware address: named with a line to add", dhcp_request_from(kUnknown, 1), "0.0.0.0",
         "unknown instrument 00:1B:44:11:3A:B7 asked for an address; to serve it, add a line such as: "
         "00:1B:44:11:3A:B7 10.1.1.1 inst01"},
        {"an INIT-REBOOT from an unknown hardware address: nothing more",
         dhcp_request_from(kUnknown, 3, {50, 4, 10, 1, 1, 1}), "0.0.0.0", ""},
    };
    std::int64_t at = 0;
    for (const Case& c : cases) arrive_bytes(c.request, at += 2000, c.from);
    const Outcome o = serve(at + 500);
    EXPECT_EQ(o.status, 0) << o.err;
    std::string expected = start_line(1);
    for (const Case& c : cases)
        if (*c.line != '\0') expected += std::string(c.line) + "\n";
    EXPECT_EQ(o.out, expected + "station: stopped\n");
    // The NAKs broadcast, the renewed and informed instrument's ACKs to its
    // address. After the renewal's ACK it is asked each second whether it
    // holds its address, as after any ACK, until it declines it: another
    // device holds it, which is asked nothing more; an INFORM's ACK starts
    // no such wait.
    std::vector<std::string> expected_sends = {"2000 10.1.1.100:67 -> 255.255.255.255:68 300",
                                               "6000 10.1.1.100:67 -> 255.255.255.255:68 300",
                                               "8000 10.1.1.100:67 -> 10.1.1.101:68 300"};
    for (std::int64_t probe = 8000; probe < 10000; probe += 1000)
        expected_sends.push_back(std::to_string(probe) + " 10.1.1.100:49153 -> 10.1.1.101:9 0");
    expected_sends.push_back("16000 10.1.1.100:67 -> 10.1.1.101:68 300");
    std::vector<std::string> got = sends();
    EXPECT_EQ(got, expected_sends);
}

// An address an instrument declines is another device's: no time message
// goes there, the instrument is offered nothing for a minute (said once a
// minute at most), then offered it again; a reload lifts the hold at once.
TEST_F(LabServe, AfterADeclineTheInstrumentIsOfferedNothingForAMinute) {
    write_table({kA, kB});
    const Bytes own = {10, 1, 1, 101}, station = {54, 4, 10, 1, 1, 100};
    arrive_bytes(dhcp_request_from(kA.mac, 1), 0);
    arrive_bytes(selecting(kA.mac, own), 100);
    fake::answers_from(run_.net(), "10.1.1.101", 1500);  // the other device, were it asked
    arrive_bytes(dhcp_request_from(kA.mac, 4, concat({{50, 4}, own, station})), 1200);
    // It starts over at once, and again and again.
    for (int k = 0; k < 20; ++k) {
        arrive_bytes(with_xid(dhcp_request_from(kA.mac, 1), 50 + k), 1300 + k * 2000);
    }
    arrive_bytes(with_xid(dhcp_request_from(kA.mac, 1), 99), 62000);  // a minute on: offered again
    arrive_bytes(with_xid(dhcp_request_from(kB.mac, 1), 7), 62100);
    arrive_bytes(dhcp_request_from(kB.mac, 4, concat({{50, 4}, {10, 1, 1, 20}, station})), 62200);
    save_table(62500, line_for(kA) + "\n" + line_for(kB) + "\n");  // taken at 63500
    arrive_bytes(with_xid(dhcp_request_from(kB.mac, 1), 8), 64000);   // the reload lifted its hold
    const Outcome o = serve(65000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(2) +
                         "OFFER sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "ACK sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "ADDRESS IN USE: instr1 00:01:E6:02:E4:51 10.1.1.101 declined 10.1.1.101, which another "
                         "device on the network holds: take that device off the address, or give the instrument "
                         "another in the table; it is offered nothing for a minute\n"
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asks again for 10.1.1.101, which it declined 0 s ago: "
                         "offered nothing for a minute after a DECLINE, or until the table is reloaded\n"
                         "OFFER sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "OFFER sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "ADDRESS IN USE: lab-07 02:AB:CD:00:11:22 10.1.1.20 declined 10.1.1.20, which another device "
                         "on the network holds: take that device off the address, or give the instrument another in "
                         "the table; it is offered nothing for a minute\n"
                         "table reloaded from " + path_ + ": 2 instruments\n"
                         "OFFER sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "station: stopped\n");
    // Neither a probe after the DECLINE nor a time message went to the
    // address: it is the other device's.
    for (const std::string& s : sends()) {
        EXPECT_EQ(s.find(":123 "), std::string::npos) << s;
        if (s.find("-> 10.1.1.101:9 ") != std::string::npos) {
            EXPECT_LT(std::stoll(s), 1200) << s;
        }
    }
}

// The other device is named in the DECLINE's line when the lab knows it:
// found by a look since the ACK, or in the neighbour table at the DECLINE
// (the probe sent at the ACK resolved it); never the instrument itself,
// and nothing where the table has no one.
TEST_F(LabServe, ADeclineNamesTheOtherDeviceWhenItIsKnown) {
    const std::uint8_t other[6] = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x99};
    const std::string line = "ADDRESS IN USE: instr1 00:01:E6:02:E4:51 10.1.1.101 declined 10.1.1.101, which another "
                             "device on the network holds%s: take that device off the address, or give the "
                             "instrument another in the table; it is offered nothing for a minute";
    const struct {
        const char* what;
        const std::uint8_t* holder;  // who the table finds at 10.1.1.101; nullptr: no one
        std::int64_t decline_at;
        const char* named;
    } cases[] = {
        {"found by the look a second after the ACK", other, 1500, " (02:00:5E:00:00:99)"},
        {"in the table at once, from the probe at the ACK", other, 102, " (02:00:5E:00:00:99)"},
        {"the table holds the instrument itself", kA.mac.data(), 102, ""},
        {"the table holds no one", nullptr, 102, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun fresh;
        fake::Net* n = fresh.net();
        write_table({kA});
        const Bytes own = {10, 1, 1, 101}, station = {54, 4, 10, 1, 1, 100};
        const Bytes discover = dhcp_request_from(kA.mac, 1), request = selecting(kA.mac, own),
                    decline = dhcp_request_from(kA.mac, 4, concat({{50, 4}, own, station}));
        fake::add_arrival(n, discover.data(), static_cast<int>(discover.size()), "0.0.0.0", 68, 0,
                          fake::kStationIfindex);
        fake::add_arrival(n, request.data(), static_cast<int>(request.size()), "0.0.0.0", 68, 100,
                          fake::kStationIfindex);
        fake::add_arrival(n, decline.data(), static_cast<int>(decline.size()), "0.0.0.0", 68, c.decline_at,
                          fake::kStationIfindex);
        if (c.holder != nullptr) fake::answers_from(n, "10.1.1.101", 0, c.holder, true);
        n->stop_at_ms = 2000;
        fake::set_wall_clock(n, 1700000000LL * 1000000);
        const std::string path = path_;
        const Outcome o = fresh.run([path] { return serve_file(path); });
        EXPECT_EQ(o.status, 0) << o.err << o.out;
        char expected[512];
        std::snprintf(expected, sizeof expected, line.c_str(), c.named);
        const std::vector<std::string> lines = split_lines(o.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << o.out;
    }
}

// The lab's record as it writes it: a BOOTP instrument served with its
// three time messages, a DHCP one bound, one never seen, a stranger
// counted, the log's last lines; the last file says that the lab stopped.
// A lab without a status file writes none.
TEST_F(LabServe, TheStatusFileShowsEachInstrumentsState) {
    write_table({kA, kB, kC});
    const std::string status = path_ + ".json", page = path_ + ".html";
    arrive(kA.mac, 0);
    arrive_bytes(dhcp_request_from(kB.mac, 1), 100);
    arrive_bytes(selecting(kB.mac, {10, 1, 1, 20}), 200);
    fake::answers_from(run_.net(), "10.1.1.20", 1000, kB.mac.data(), false);
    arrive(kUnknown, 300);
    const Outcome o = serve(9000, status);
    EXPECT_EQ(o.status, 0) << o.err;
    std::FILE* f = std::fopen(status.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "no status file";
    static char text[lab::kStatusTextSize];
    const std::size_t len = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    static lab::ReadStatus read;
    char why[128] = "";
    ASSERT_TRUE(lab::read_status(text, len, 0, &read, why, sizeof why)) << why << "\n" << text;
    EXPECT_FALSE(read.running);
    EXPECT_EQ(read.written_us / 1000000, 1700000009);
    EXPECT_STREQ(read.status.interface, "lab0");
    EXPECT_EQ(read.status.clock, 1);
    ASSERT_EQ(read.table.count, 3);
    EXPECT_STREQ(read.table.instruments[0].name, "instr1");
    EXPECT_EQ(read.status.instruments[0].state, lab::State::kServedBootp);
    EXPECT_EQ(read.status.instruments[0].time_messages, 3);
    EXPECT_EQ(read.status.instruments[0].last_second, 1700000006);
    EXPECT_EQ(read.status.instruments[0].asked_how, lab::kAskedBootp);
    EXPECT_EQ(read.status.instruments[1].state, lab::State::kBound);
    EXPECT_EQ(read.status.instruments[1].asked_how, 3) << "its last request: a DHCPREQUEST";
    EXPECT_EQ(read.status.instruments[1].last_asked_us / 1000000, 1700000000);
    EXPECT_EQ(read.status.instruments[2].state, lab::State::kNotSeen);
    EXPECT_EQ(read.status.instruments[2].last_asked_us, 0);
    EXPECT_EQ(read.status.strangers.total(0), 1);
    ASSERT_GT(read.status.log.count, 0);
    EXPECT_STREQ(read.status.log.line(read.status.log.count - 1), "station: stopped");
    f = std::fopen(page.c_str(), "rb");
    EXPECT_NE(f, nullptr) << "no page beside it";
    if (f != nullptr) std::fclose(f);
    std::remove(status.c_str());
    std::remove(page.c_str());

    // Without --status-file: nothing.
    FakeRun quiet;
    const std::string path = path_;
    quiet.net()->stop_at_ms = 100;
    fake::set_wall_clock(quiet.net(), 1700000000LL * 1000000);
    EXPECT_EQ(quiet.run([path] { return serve_file(path); }).status, 0);
    EXPECT_EQ(std::fopen(status.c_str(), "rb"), nullptr);
}

TEST_F(LabServe, AReloadTakesAGoodTableAndKeepsTheOldOneForABadOne) {
    write_table({kA});
    // The administrator adds a second instrument, first with a slip in
    // another line, then right; a reload follows each edit.
    const std::string good = line_for(kA) + "\n" + line_for(kB) + "\n";
    save_table(500, good + "\n00:30:D3:1A:2B:3C 10.1.1.256 inst02\n");  // taken at 1500
    save_table(3000, good);                                             // taken at 4000
    arrive(kA.mac, 0);
    arrive(kB.mac, 2000);  // not listed yet: named
    arrive(kB.mac, 5000);  // listed by then: served
    const Outcome o = serve(12000);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(1) +
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "table not reloaded: " + path_ + ":4: the address \"10.1.1.256\": expected an IPv4 address "
                         "as four decimal numbers 0 to 255 without leading zeros, such as 10.1.1.100; still serving "
                         "the table read before, of 1 instrument\n"
                         "unknown instrument 02:AB:CD:00:11:22 asked for an address; to serve it, add a line such as: "
                         "02:AB:CD:00:11:22 10.1.1.1 inst01\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "table reloaded from " + path_ + ": 2 instruments\n"
                         "reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 2 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 3 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "station: stopped\n");
}

// A table caught while it is being saved is not taken: the reload waits
// until the file has stayed the same for a second.
TEST_F(LabServe, AReloadWaitsUntilTheTableIsWrittenWhole) {
    write_table({kA});
    const std::string whole = line_for(kA) + "\n" + line_for(kB) + "\n";
    save_table(1000, whole.substr(0, whole.size() - 12));  // the reload is asked for halfway through the save
    save_table(1500, whole, true);
    arrive(kB.mac, 3500);
    const Outcome o = serve(10000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(1) + "table reloaded from " + path_ + ": 2 instruments\n"
                         "reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 1 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 2 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 3 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "station: stopped\n");
}

// A table that has lost all its instruments (emptied by a slip, or caught
// as a save begins) is refused at a reload, the old one serving on; one
// that had none to begin with may stay so.
TEST_F(LabServe, AReloadRefusesATableThatLostAllItsInstruments) {
    write_table({kA});
    save_table(1000, "# the lab\n");
    arrive(kA.mac, 3000);
    const Outcome o = serve(10000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(1) + "table not reloaded: " + path_ +
                         ": expected at least one instrument, and it holds none; still serving the table read "
                         "before, of 1 instrument\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopped\n");
}

TEST_F(LabServe, AReloadOfAnEmptyTableOverAnEmptyOneIsTaken) {
    write_table({});
    save_table(1000, "# the lab, to be filled\n");
    const Outcome o = serve(3000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(0) + "table reloaded from " + path_ + ": 0 instruments\n" + "station: stopped\n");
}

TEST_F(LabServe, ItCannotServeWithoutPort67) {
    write_table({kA});
    fake::fail_call(run_.net(), fake::kBind, 1, 13);
    const Outcome o = serve(1000);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "station: port 67 cannot be bound (error code 13): station --check says why\n");
}

// A Windows that keeps the process in power throttling of its timers: said
// once, and the time messages go all the same.
TEST_F(LabServe, APowerThrottlingOptOutRefusedIsSaidOnce) {
    write_table({kA, kB});
    run_.net()->throttling_refused = 87;
    arrive(kA.mac, 0);
    arrive(kB.mac, 8000);
    const Outcome o = serve(15000);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string said =
        "station: Windows keeps this process in power throttling of its timer resolution (error 87): time messages "
        "may leave late while the computer saves power\n";
    EXPECT_EQ(o.out, start_line(2) + "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n" + said +
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 1 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 2 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 3 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "station: stopped\n");
}

// The binds the lab made, as the fake recorded them.
std::vector<std::string> binds(const fake::Net* n) {
    std::vector<std::string> out;
    for (int i = 0; i < n->event_count; ++i)
        if (n->events[i].call == fake::kBind) out.emplace_back(n->events[i].text);
    return out;
}

const char kBeside[] =
    "station: port 67 of every address is held by dnsmasq (process 812), for another card: the lab listens on the "
    "station's card alone\n";

// Another DHCP server holds port 67 of every address for its own card: the
// lab listens on the station's card alone, serves its instruments there,
// and never sees what comes by the other card.
TEST_F(LabServe, BesideAnotherServerItListensOnItsCardAlone) {
    write_table({kA});
    run_.net()->holder = {812, "dnsmasq", "", false};
    fake::fail_call(run_.net(), fake::kBind, 1, 98);  // port 67 of every address
    arrive(kUnknown, 100, fake::kOtherIfindex);       // the other server's client
    arrive(kA.mac, 200);
    const Outcome o = serve(1500);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kBeside + start_line(1) +
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopping with time messages still due to 1 instrument, not sent: instr1 "
                         "00:01:E6:02:E4:51 10.1.1.101 (1, 2 and 3 of 3)\n"
                         "station: stopped\n");
    const std::vector<std::string> made = binds(run_.net());
    ASSERT_GE(made.size(), 3u);
    EXPECT_EQ(made[0], "bind 3 0.0.0.0:67 fails 98");
    EXPECT_NE(std::find(made.begin(), made.end(), "bind 5 0.0.0.0:67 on card 2"), made.end())
        << ::testing::PrintToString(made);
    EXPECT_EQ(sends(), (std::vector<std::string>{"200 10.1.1.100:67 -> 255.255.255.255:68 300"}));
}

// On its card alone, the lab follows the station address: it waits for a
// card to hold it, and listens anew on the card that holds it next.
TEST_F(LabServe, BesideAnotherServerItFollowsTheStationsCard) {
    write_table({kA});
    run_.net()->holder = {812, "dnsmasq", "", false};
    fake::fail_call(run_.net(), fake::kBind, 1, 98);
    fake::move_address(run_.net(), 0, 0);
    fake::move_address(run_.net(), 2000, fake::kStationIfindex);
    fake::move_address(run_.net(), 4000, fake::kNewIfindex);
    const Bytes r = request_from(kA.mac);
    fake::add_arrival(run_.net(), r.data(), static_cast<int>(r.size()), "0.0.0.0", 68, 5000, fake::kNewIfindex);
    const Outcome o = serve(5500);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kBeside) + "station: serving 1 instrument from " + path_ +
                         " as 10.1.1.100 once it is an address of this computer; waiting for it (add 10.1.1.100/24 "
                         "to the interface on the instruments' network)\n" +
                         std::string(kClockSynchronised) +
                         "station: 10.1.1.100 is on lab0 now; serving\n"
                         "station: 10.1.1.100 is on lab1 now; serving\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopping with time messages still due to 1 instrument, not sent: instr1 "
                         "00:01:E6:02:E4:51 10.1.1.101 (1, 2 and 3 of 3)\n"
                         "station: stopped\n");
    int on_card[5] = {};
    for (const std::string& b : binds(run_.net()))
        if (b.find(" on card ") != std::string::npos) ++on_card[b.back() - '0'];
    EXPECT_EQ(on_card[fake::kStationIfindex], 1);
    EXPECT_EQ(on_card[fake::kNewIfindex], 1);
}

// Port 67 held on the station's card too, by a program not tied to another
// card (another station, say): the lab cannot serve, and names it.
TEST_F(LabServe, BesideAnotherServerItCannotServeWhereItsCardsPortIsHeld) {
    write_table({kA});
    run_.net()->holder = {4242, "station", "", true};
    fake::fail_call(run_.net(), fake::kBind, 1, 98);  // every address
    fake::fail_call(run_.net(), fake::kBind, 3, 98);  // the card, after the time messages' socket
    const Outcome o = serve(1000);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              "station: port 67 of every address is held by station (process 4242), for another card: the lab "
              "listens on the station's card alone\n"
              "station: port 67 cannot be bound on lab0, the station's card (error code 98): station (process 4242) "
              "holds it there too; station --check says why\n");
}

// The station's card that loses its address with its link, the instrument
// being off: the lab waits with port 67 held, quietly, and serves the first
// request once the address is back.
TEST_F(LabServe, ItWaitsForItsAddressAndServesOnceItAppears) {
    write_table({kA});
    fake::move_address(run_.net(), 0, 0);
    fake::move_address(run_.net(), 30000, fake::kStationIfindex);
    arrive(kA.mac, 31000);
    const Outcome o = serve(32500);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "station: serving 1 instrument from " + path_ +
                         " as 10.1.1.100 once it is an address of this computer; waiting for it (add 10.1.1.100/24 "
                         "to the interface on the instruments' network)\n" +
                         std::string(kClockSynchronised) +
                         "station: 10.1.1.100 is on lab0 now; serving\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopping with time messages still due to 1 instrument, not sent: instr1 "
                         "00:01:E6:02:E4:51 10.1.1.101 (2 and 3 of 3)\n"
                         "station: stopped\n");
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "31000 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "32000 10.1.1.100:49152 -> 10.1.1.101:123 48",
                       }));
}

// Another device on the network holds the station address, and the system
// will not use it: said as that, once, not as an address to add; served
// once that device has gone.
TEST_F(LabServe, AnAddressAnotherDeviceHoldsIsSaidAsThat) {
    write_table({kA});
    fake::duplicate_address(run_.net(), 0, fake::kStationIfindex);
    fake::move_address(run_.net(), 5000, fake::kStationIfindex);
    arrive(kA.mac, 2000);
    arrive(kA.mac, 6000);
    const Outcome o = serve(7500);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "station: 10.1.1.100 is held by another device on the network too: the system found it "
                     "duplicated on lab0 and will not use it; take that device off the address, or give this "
                     "station another one\n"
                     "station: serving 1 instrument from " +
                         path_ + " as 10.1.1.100 once no other device holds it; waiting\n" +
                         std::string(kClockSynchronised) +
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked on lab0 while 10.1.1.100 is on no interface: "
                         "sent nothing\n"
                         "station: 10.1.1.100 is on lab0 now; serving\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopping with time messages still due to 1 instrument, not sent: instr1 "
                         "00:01:E6:02:E4:51 10.1.1.101 (2 and 3 of 3)\n"
                         "station: stopped\n");
}

// The address taken away and given back, then its card replaced by one with
// a new index: each request after that is served, at once.
TEST_F(LabServe, ItFollowsItsAddressFromCardToCard) {
    write_table({kA});
    fake::move_address(run_.net(), 2000, 0);
    fake::move_address(run_.net(), 4000, fake::kStationIfindex);
    fake::move_address(run_.net(), 8500, 0);
    fake::move_address(run_.net(), 9000, fake::kNewIfindex);
    arrive(kA.mac, 3000);  // while it is away: named, sent nothing
    arrive(kA.mac, 4100);
    arrive(kA.mac, 9010, fake::kNewIfindex);  // before the next look: looked up at once
    const Outcome o = serve(17000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(1) +
                         "station: 10.1.1.100 is gone from lab0; waiting for it to come back\n"
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked on lab0 while 10.1.1.100 is on no interface: "
                         "sent nothing\n"
                         "station: 10.1.1.100 is on lab0 now; serving\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: 10.1.1.100 is gone from lab0; waiting for it to come back\n"
                         "station: 10.1.1.100 is on lab1 now; serving\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopped\n");
    const std::vector<std::string> got = sends();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], "4100 10.1.1.100:67 -> 255.255.255.255:68 300");
    EXPECT_EQ(got[3], "9010 10.1.1.100:67 -> 255.255.255.255:68 300");
    EXPECT_EQ(got[6].substr(0, 6), "16000 ");
}

// A stop with time messages still due names the instruments that will not
// get them, in one line; one with none due says nothing of them.
TEST_F(LabServe, AStopNamesTheInstrumentsWhoseTimeMessagesItDrops) {
    write_table({kA, kB, kC});
    arrive(kA.mac, 0);
    arrive(kB.mac, 2000);
    arrive(kC.mac, 3200);
    const Outcome o = serve(3500);
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_NE(o.out.find("station: stopping"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(o.out.find("station: stopping")),
              "station: stopping with time messages still due to 3 instruments, not sent: "
              "instr1 00:01:E6:02:E4:51 10.1.1.101 (3 of 3), lab-07 02:AB:CD:00:11:22 10.1.1.20 (2 and 3 of 3), "
              "inst02 00:30:D3:1A:2B:3C 10.1.1.2 (1, 2 and 3 of 3)\n"
              "station: stopped\n");

    FakeRun quiet;
    quiet.net()->stop_at_ms = 7000;
    fake::set_wall_clock(quiet.net(), 1700000000LL * 1000000);
    const Bytes r = request_from(kA.mac);
    fake::add_arrival(quiet.net(), r.data(), static_cast<int>(r.size()), "0.0.0.0", 68, 0, fake::kStationIfindex);
    const std::string path = path_;
    const Outcome q = quiet.run([path] { return serve_file(path); });
    const std::string ending = "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\nstation: stopped\n";
    ASSERT_GE(q.out.size(), ending.size());
    EXPECT_EQ(q.out.substr(q.out.size() - ending.size()), ending);
}

// The address gone for a moment, between two looks, just as a time message
// is due: the message waits for it and goes once it is back, rather than
// failing and being lost.
TEST_F(LabServe, ATimeMessageDueWhileTheAddressIsAwayWaitsForIt) {
    write_table({kA});
    arrive(kA.mac, 100);
    fake::move_address(run_.net(), 1950, 0);
    fake::move_address(run_.net(), 2300, fake::kStationIfindex);
    const Outcome o = serve(8000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(1) +
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: 10.1.1.100 is gone from lab0; waiting for it to come back\n"
                         "station: 10.1.1.100 is on lab0 now; serving\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopped\n");
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "100 10.1.1.100:67 -> 255.255.255.255:68 300",
                           // Its second passed while the address was away: the next one.
                           "3000 10.1.1.100:49153 -> 10.1.1.101:123 48",
                           "4000 10.1.1.100:49153 -> 10.1.1.101:123 48",
                           "7000 10.1.1.100:49153 -> 10.1.1.101:123 48",
                       }));
}

// A reload carries what the lab knows of each instrument by its hardware
// address, not its place in the table; one whose time messages are still
// due and that the new table drops, or gives another address, is named.
TEST_F(LabServe, AReloadCarriesEachInstrumentsRecordAndNamesTheMessagesItDrops) {
    write_table({kA, kB, kC});
    save_table(1000, line_for(kB) + "\n" + line_for(kA) + "\n");  // kB and kA change places, kC goes: taken at 2000
    arrive(kA.mac, 0);
    arrive(kC.mac, 1500);
    arrive(kB.mac, 5000);
    const Outcome o = serve(5500);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(3) +
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "reply sent to inst02 00:30:D3:1A:2B:3C 10.1.1.2\n"
                         "table reloaded from " + path_ + ": 2 instruments\n"
                         "the reloaded table drops time messages still due to 1 instrument, not sent: inst02 "
                         "00:30:D3:1A:2B:3C 10.1.1.2 (1, 2 and 3 of 3)\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "reply sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "station: stopping with time messages still due to 2 instruments, not sent: lab-07 "
                         "02:AB:CD:00:11:22 10.1.1.20 (1, 2 and 3 of 3), instr1 00:01:E6:02:E4:51 10.1.1.101 (3 of 3)\n"
                         "station: stopped\n");
}

// The lines offered to unknown instruments are forgotten after ten minutes,
// and at a reload: strangers that came and went cannot use up the /24.
TEST_F(LabServe, OffersAreForgottenAfterAWhileAndAtAReload) {
    write_table({kA});
    save_table(500, line_for(kA) + "\n");  // taken at 1500
    arrive(mac_of(1), 0);
    arrive(mac_of(2), 2000);             // after the reload: the first line again
    arrive(mac_of(3), 3000);             // the second
    arrive(mac_of(4), 2000 + 10 * 60000 + 1);  // the others were offered over ten minutes ago
    const Outcome o = serve(2000 + 10 * 60000 + 100);
    EXPECT_EQ(o.status, 0) << o.err;
    const auto offered = [](int k, const char* line) {
        char mac[24];
        std::snprintf(mac, sizeof mac, "02:00:5E:00:00:%02X", k);
        return std::string("unknown instrument ") + mac + " asked for an address; to serve it, add a line such as: " +
               mac + " " + line + "\n";
    };
    EXPECT_EQ(o.out, start_line(1) + offered(1, "10.1.1.1 inst01") + "table reloaded from " + path_ +
                         ": 1 instrument\n" + offered(2, "10.1.1.1 inst01") + offered(3, "10.1.1.2 inst02") +
                         offered(4, "10.1.1.1 inst01") + "station: stopped\n");
}

// Waiting, it still stops at once.
TEST_F(LabServe, AStopEndsTheWait) {
    write_table({kA});
    fake::move_address(run_.net(), 0, 0);
    const Outcome o = serve(5000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1), "station: stopped\n");
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3);
    EXPECT_EQ(run_.net()->sent_count, 0);
}

// Discovery names each hardware address once; past those it has room for,
// it counts the requests it leaves out. A real instrument that asks after
// hundreds of a site's machines is still named.
TEST_F(LabServe, DiscoveryNamesAnInstrumentAfterHundredsAndCountsWhatItLeavesOut) {
    for (int k = 0; k < 300; ++k) arrive(mac_of(k), 10);
    arrive(kA.mac, 20);
    for (int k = 300; k < 1030; ++k) arrive(mac_of(k), 30);
    arrive(mac_of(1029), 40);  // a further address again: a second request left out
    run_.net()->stop_at_ms = -1;
    const Outcome o = run_.run([] { return lab::discover(kStation, 5); });
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = split_lines(o.out);
    ASSERT_EQ(lines.size(), 1u + 1024 + 1) << o.out.substr(0, 400);
    EXPECT_EQ(lines[301], "00:01:E6:02:E4:51 BOOTP on lab0, no address yet; no address of 10.1.1.0/24 left to suggest");
    EXPECT_EQ(lines.back(),
              "station: 1024 hardware addresses asked in 5 s; 0 other datagrams passed over; 8 requests from further "
              "hardware addresses left out (1024 are remembered at most)");
}

}  // namespace
