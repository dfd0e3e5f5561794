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
#include "lab/lab.h"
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

// The lab, as main starts it, on the table file `path`; 9 if it is refused.
int serve_file(const std::string& path) {
    const std::uint8_t station[4] = {10, 1, 1, 100};
    static lab::Table table;
    lab::Refusal refusal;
    if (!lab::read_table(path.c_str(), station, &table, &refusal)) return 9;
    return lab::serve(kStation, path.c_str(), table);
}

// The instrument's request, with its own hardware address.
Bytes request_from(const Bytes& mac) {
    Bytes r = instrument_request();
    std::copy(mac.begin(), mac.end(), r.begin() + bootp::kChaddr);
    return r;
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

    void arrive(const Bytes& mac, std::int64_t at, int ifindex = fake::kStationIfindex, const char* from = "0.0.0.0") {
        const Bytes r = request_from(mac);
        fake::add_arrival(run_.net(), r.data(), static_cast<int>(r.size()), from, 68, at, ifindex);
    }

    // Serves the table file (rewritten by `before_reload`, if given, once
    // the child has read it) until the stop.
    Outcome serve(std::int64_t stop_at) {
        run_.net()->stop_at_ms = stop_at;
        fake::add_clock(run_.net(), 1700000000);
        const std::string path = path_;
        return run_.run([path] { return serve_file(path); });
    }

    std::string start_line(int count) {
        return "station: serving " + std::to_string(count) + (count == 1 ? " instrument" : " instruments") + " from " +
               path_ + " as 10.1.1.100 on lab0\n";
    }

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
                         "time message 2 of 3 sent to inst02 00:30:D3:1A:2B:3C 10.1.1.2\n"
                         "time message 3 of 3 sent to lab-07 02:AB:CD:00:11:22 10.1.1.20\n"
                         "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 3 of 3 sent to inst02 00:30:D3:1A:2B:3C 10.1.1.2\n"
                         "station: stopped\n");
    EXPECT_EQ(sends(), (std::vector<std::string>{
                           "0 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "1 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "1000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "1001 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "2500 10.1.1.100:67 -> 255.255.255.255:68 300",
                           "3000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "3001 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "3500 10.1.1.100:49152 -> 10.1.1.2:123 48",
                           "5500 10.1.1.100:49152 -> 10.1.1.2:123 48",
                           "6000 10.1.1.100:49152 -> 10.1.1.20:123 48",
                           "6001 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "8500 10.1.1.100:49152 -> 10.1.1.2:123 48",
                       }));
    // Each reply is the one a single run for that instrument would send.
    EXPECT_EQ(sent_bytes(0), reply_for(kB));
    EXPECT_EQ(sent_bytes(1), reply_for(kA));
    EXPECT_EQ(sent_bytes(4), reply_for(kC));
    std::uint8_t message[ntp::kMessageSize];
    ntp::layout_time_message(message, 1700000000);
    EXPECT_EQ(sent_bytes(2), Bytes(message, message + sizeof message));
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
                           "3500 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "5500 10.1.1.100:49152 -> 10.1.1.101:123 48",
                           "8500 10.1.1.100:49152 -> 10.1.1.101:123 48",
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

// What the lab cannot serve is named, once a minute for each instrument and
// reason: an instrument on another network, one that asks from an address.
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
                         "unknown instrument 00:1B:44:11:3A:B7 asked on site0, not on the instruments' network "
                         "(lab0): sent nothing\n"
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked from 10.1.1.77, not from 0.0.0.0: sent nothing; "
                         "it is served when it asks without an address\n" +
                         elsewhere + "station: stopped\n");
    EXPECT_EQ(run_.net()->sent_count, 0);
}

// A DHCP client gets the same BOOTP reply; one that asks again within a
// minute may not take it, and is told once.
TEST_F(LabServe, ADhcpRequestIsAnsweredAndOneAskingAgainIsNamed) {
    write_table({kA});
    Bytes dhcp = request_from(kA.mac);
    dhcp.resize(bootp::kOptions);
    dhcp.insert(dhcp.end(), {53, 1, 1, 255});
    for (const std::int64_t at : {0, 4000, 8000, 12000})
        fake::add_arrival(run_.net(), dhcp.data(), static_cast<int>(dhcp.size()), "0.0.0.0", 68, at,
                          fake::kStationIfindex);
    const Outcome o = serve(12500);
    const std::string reply = "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101 (a BOOTP reply: it asked with DHCP)\n";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, start_line(1) + reply +
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "instr1 00:01:E6:02:E4:51 10.1.1.101 asked with DHCP again within a minute: it may not take "
                         "a BOOTP reply; set it to BOOTP, or serve it from a DHCP server\n" +
                         reply +
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n" + reply +
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n" + reply +
                         "station: stopping with time messages still due to 1 instrument, not sent: instr1 "
                         "00:01:E6:02:E4:51 10.1.1.101 (1, 2 and 3 of 3)\n"
                         "station: stopped\n");
    EXPECT_EQ(sent_bytes(0), reply_for(kA));
}

TEST_F(LabServe, AReloadTakesAGoodTableAndKeepsTheOldOneForABadOne) {
    write_table({kA});
    // The administrator adds a second instrument, first with a slip in
    // another line, then right; a reload follows each edit.
    fake::Net* n = run_.net();
    std::snprintf(n->reload_path, sizeof n->reload_path, "%s", path_.c_str());
    const std::string good = line_for(kA) + "\n" + line_for(kB) + "\n";
    std::snprintf(n->reload_text[0], sizeof n->reload_text[0], "%s\n%s", good.c_str(),
                  "00:30:D3:1A:2B:3C 10.1.1.256 inst02\n");
    std::snprintf(n->reload_text[1], sizeof n->reload_text[1], "%s", good.c_str());
    n->reload_at_ms[0] = 1500;
    n->reload_at_ms[1] = 4000;
    n->reload_count = 2;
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

TEST_F(LabServe, ItCannotServeWithoutPort67) {
    write_table({kA});
    fake::fail_call(run_.net(), fake::kBind, 1, 98);
    const Outcome o = serve(1000);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "station: port 67 cannot be bound (error code 98): station --check says why\n");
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
                         "to the interface on the instruments' network)\n"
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

// The address taken away and given back, then its card replaced by one with
// a new index: each request after that is served, at once.
TEST_F(LabServe, ItFollowsItsAddressFromCardToCard) {
    write_table({kA});
    fake::move_address(run_.net(), 2000, 0);
    fake::move_address(run_.net(), 4000, fake::kStationIfindex);
    fake::move_address(run_.net(), 8000, 0);
    fake::move_address(run_.net(), 9000, fake::kNewIfindex);
    arrive(kA.mac, 3000);  // while it is away: named, sent nothing
    arrive(kA.mac, 4100);
    arrive(kA.mac, 9010, fake::kNewIfindex);  // before the next look: looked up at once
    const Outcome o = serve(16000);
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
    EXPECT_EQ(got[6].substr(0, 6), "15010 ");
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
    fake::add_clock(quiet.net(), 1700000000);
    const Bytes r = request_from(kA.mac);
    fake::add_arrival(quiet.net(), r.data(), static_cast<int>(r.size()), "0.0.0.0", 68, 0, fake::kStationIfindex);
    const std::string path = path_;
    const Outcome q = quiet.run([path] { return serve_file(path); });
    const std::string ending = "time message 3 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\nstation: stopped\n";
    ASSERT_GE(q.out.size(), ending.size());
    EXPECT_EQ(q.out.substr(q.out.size() - ending.size()), ending);
}

// Waiting, it still stops at once.
TEST_F(LabServe, AStopEndsTheWait) {
    write_table({kA});
    fake::move_address(run_.net(), 0, 0);
    const Outcome o = serve(5000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1), "station: stopped\n");
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2);
    EXPECT_EQ(run_.net()->sent_count, 0);
}

}  // namespace
