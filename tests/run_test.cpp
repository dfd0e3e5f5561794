// The whole run over the fake platform, in a child process: console, exit
// status, and every call on the network, for a good run and every failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootp/bootp.h"
#include "bootp_request.h"
#include "child_run.h"
#include "ntp/ntp.h"
#include "run.h"
#include "transcript.h"

int station_main(int argc, char** argv);  // the tool's own main, renamed for the tests

namespace {

using fake::kBind;
using fake::kBroadcast;
using fake::kRecv;
using fake::kSend;
using fake::kSocket;
using fake::kStartup;

class Run : public ::testing::Test {
protected:
    fake::Net* net() { return run_.net(); }

    void send_datagram(const Bytes& d, const char* from, std::uint16_t port) {
        fake::add_datagram(net(), d.data(), static_cast<int>(d.size()), from, port);
    }

    void script_clock() {
        fake::set_wall_clock(net(), kWallAtStartUs);
    }

    Outcome run_tool() {
        return run_.run([] { return udpProtocol(); });
    }

    // The tool's own main, with the command line `argv`.
    Outcome run_main(int argc, char** argv) {
        return run_.run([argc, argv] { return station_main(argc, argv); });
    }

    std::vector<std::string> events() {
        std::vector<std::string> texts;
        for (int i = 0; i < net()->event_count; ++i) texts.emplace_back(net()->events[i].text);
        return texts;
    }

    Bytes sent_bytes(int i) {
        const fake::Sent& s = net()->sent[i];
        return Bytes(s.bytes, s.bytes + s.len);
    }

    std::string sent_route(int i) {
        char from[32], to[32];
        return std::string(fake::endpoint_text(net()->sent[i].local, from, sizeof from)) + " -> " +
               fake::endpoint_text(net()->sent[i].to, to, sizeof to);
    }

private:
    FakeRun run_;
};

const Bytes kForeign = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3};

TEST_F(Run, CompleteRunWithOneForeignDatagram) {
    send_datagram(kForeign, "10.1.1.7", 5000);
    send_datagram(instrument_request(), "0.0.0.0", 68);
    script_clock();

    const Outcome o = run_tool();

    EXPECT_EQ(o.out, kListening + received("10.1.1.7", 5000) + kRejected + kInstrumentArrives + kReplying + kDone);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "startup 0x0202",
                            "socket 3",
                            "socket 4",
                            "socket 5",
                            "bind 3 0.0.0.0:67",
                            "recv 3 7 from 10.1.1.7:5000",
                            "recv 3 300 from 0.0.0.0:68",
                            "close 3",  // port 67 is free again before the reply socket takes it
                            "bind 4 10.1.1.100:67",
                            "broadcast 4",
                            "send 4 300 from 10.1.1.100:67 to 255.255.255.255:68",
                            "close 4",
                            "bind 5 10.1.1.100:0",
                            // Each first sleep ends 100 ms before the second its message carries,
                            // the next, ahead of the load, 2 ms before it, the rest watched on the
                            // clock; a reading of it takes the fake 1 us.
                            "sleep 900000 us",
                            "sleep 97999 us",
                            "send 5 48 from 10.1.1.100:49152 to 10.1.1.101:123",
                            "sleep 1899999 us",
                            "sleep 97999 us",
                            "send 5 48 from 10.1.1.100:49152 to 10.1.1.101:123",
                            "sleep 2899999 us",
                            "sleep 97999 us",
                            "send 5 48 from 10.1.1.100:49152 to 10.1.1.101:123",
                            "close 5",
                            "cleanup",
                        }));

    ASSERT_EQ(net()->sent_count, 4);
    std::uint8_t reply[bootp::kReplySize];
    bootp::layout_reply(in_listen_buffer(instrument_request()).data(), kBuiltinOffer, reply);
    EXPECT_EQ(sent_bytes(0), Bytes(reply, reply + sizeof reply));
    for (int i = 0; i < 3; ++i) {
        std::uint8_t msg[ntp::kMessageSize];
        ntp::layout_time_message(msg, kClock[i]);
        EXPECT_EQ(sent_bytes(i + 1), Bytes(msg, msg + sizeof msg)) << "time message " << i + 1;
    }
}

TEST_F(Run, WaitingForDataShowsBeforeTheWait) {
    send_datagram(kForeign, "10.1.1.7", 5000);
    send_datagram(instrument_request(), "0.0.0.0", 68);
    script_clock();
    run_tool();

    std::vector<long> shown_at_receive;
    for (int i = 0; i < net()->event_count; ++i)
        if (net()->events[i].call == kRecv) shown_at_receive.push_back(net()->events[i].stdout_bytes);
    const std::string first_wait = kListening + "Waiting for data...";
    const std::string second_wait = first_wait + "Received packet from 10.1.1.7 from their port 5000\n" + kRejected +
                                    "Waiting for data...";
    EXPECT_EQ(shown_at_receive, (std::vector<long>{static_cast<long>(first_wait.size()),
                                                   static_cast<long>(second_wait.size())}));
}

TEST_F(Run, NoArgumentsIsTheBuiltInRun) {
    send_datagram(instrument_request(), "0.0.0.0", 68);
    script_clock();
    char program[] = "station";
    char* argv[] = {program, nullptr};
    const Outcome o = run_main(1, argv);
    EXPECT_EQ(o.out, kListening + kInstrumentArrives + kReplying + kDone);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(net()->sent_count, 4);
}

TEST_F(Run, NothingIsClosedTwice) {
    send_datagram(instrument_request(), "0.0.0.0", 68);
    script_clock();
    run_tool();
    std::vector<std::string> closes;
    for (const std::string& e : events())
        if (e.rfind("close", 0) == 0) closes.push_back(e);
    EXPECT_EQ(closes, (std::vector<std::string>{"close 3", "close 4", "close 5"}));
}

// Each failure: the call that fails, what the console shows, and how many
// datagrams went out before it. Nothing is closed or released afterwards,
// so the failing call is the last one the run makes.
struct FailureCase {
    const char* what;
    std::vector<fake::Failure> failures;
    std::string out;
    std::string err;
    int sent;
    std::string last_call;
};

std::string created_with_failures(const std::string& failures) {
    return "Using Winsock to setup socket...Succesful!\nCreating socket..." + failures + "Sockets created.\n" +
           kEndpoints + "Starting to bind...";
}

const FailureCase kFailures[] = {
    {"library start-up", {{kStartup, 1, 10091}},
     "Using Winsock to setup socket...Failed to start Winsock. Error Code : 10091", "", 0, "startup 0x0202 fails"},
    {"first socket", {{kSocket, 1, 24}},
     created_with_failures("Could not create socket : 24") + "Bind failed with error code : 9", "", 0,
     "bind -1 0.0.0.0:67 fails 9"},
    {"first two sockets", {{kSocket, 1, 24}, {kSocket, 2, 23}},
     created_with_failures("Could not create socket : 24Could not create socket : 23") +
         "Bind failed with error code : 9",
     "", 0, "bind -1 0.0.0.0:67 fails 9"},
    {"all three sockets", {{kSocket, 1, 24}, {kSocket, 2, 24}, {kSocket, 3, 24}},
     created_with_failures("Could not create socket : 24Could not create socket : 24Could not create socket : 24") +
         "Bind failed with error code : 9",
     "", 0, "bind -1 0.0.0.0:67 fails 9"},
    {"reply socket", {{kSocket, 2, 105}},
     "Using Winsock to setup socket...Succesful!\nCreating socket...Could not create socket : 105"
     "Sockets created.\n" + kEndpoints + kBound + kInstrumentArrives + kReplying +
         "Bind failed with error code : 9",
     "", 0, "bind -1 10.1.1.100:67 fails 9"},
    {"time socket", {{kSocket, 3, 105}},
     "Using Winsock to setup socket...Succesful!\nCreating socket...Could not create socket : 105"
     "Sockets created.\n" + kEndpoints + kBound + kInstrumentArrives + kReplying +
         "Bind failed with error code : 9",
     "", 1, "bind -1 10.1.1.100:0 fails 9"},
    {"listening bind, port 67 taken", {{kBind, 1, 98}},
     kOpening + kEndpoints + "Starting to bind...Bind failed with error code : 98", "", 0,
     "bind 3 0.0.0.0:67 fails 98"},
    {"listening bind, not privileged", {{kBind, 1, 13}},
     kOpening + kEndpoints + "Starting to bind...Bind failed with error code : 13", "", 0,
     "bind 3 0.0.0.0:67 fails 13"},
    {"receive", {{kRecv, 1, 14}},
     kListening + "Waiting for data...recvfrom() failed with error code : 14\n length of message:-1 Buffer Size:8192",
     "", 0, "recv 3 fails 14"},
    {"reply bind, address not here", {{kBind, 2, 99}}, kReplySent + "Bind failed with error code : 99", "", 0,
     "bind 4 10.1.1.100:67 fails 99"},
    {"broadcast option", {{kBroadcast, 1, 13}}, kReplySent, "setsockopt (SO_BROADCAST): Permission denied\n", 0,
     "broadcast 4 fails 13"},
    {"reply send", {{kSend, 1, 101}}, kReplySent + "sendto() failed with error code : 101", "", 0,
     "send 4 300 to 255.255.255.255:68 fails 101"},
    {"time socket bind", {{kBind, 3, 99}}, kReplySent + "Bind failed with error code : 99", "", 1,
     "bind 5 10.1.1.100:0 fails 99"},
    {"first time send", {{kSend, 2, 101}}, kReplySent + "sendto() failed with error code : 101", "", 1,
     "send 5 48 to 10.1.1.101:123 fails 101"},
    {"second time send", {{kSend, 3, 101}}, kReplySent + "sendto() failed with error code : 101", "", 2,
     "send 5 48 to 10.1.1.101:123 fails 101"},
    {"third time send", {{kSend, 4, 101}}, kReplySent + "sendto() failed with error code : 101", "", 3,
     "send 5 48 to 10.1.1.101:123 fails 101"},
};

TEST_F(Run, EveryFailureEndsWithItsMessageAndStatusOne) {
    for (const FailureCase& c : kFailures) {
        FakeRun fresh;
        fake::add_datagram(fresh.net(), instrument_request().data(), 300, "0.0.0.0", 68);
        fake::set_wall_clock(fresh.net(), kWallAtStartUs);
        for (const fake::Failure& f : c.failures) fake::fail_call(fresh.net(), f.call, f.nth, f.error);

        const Outcome o = fresh.run([] { return udpProtocol(); });

        SCOPED_TRACE(c.what);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(fresh.net()->sent_count, c.sent);
        ASSERT_GT(fresh.net()->event_count, 0);
        EXPECT_EQ(std::string(fresh.net()->events[fresh.net()->event_count - 1].text), c.last_call);
    }
}

// The seconds a time message carries, as system-clock seconds.
std::int64_t stamp_of(const fake::Sent& m) {
    const std::uint8_t* t = m.bytes + ntp::kTransmitTime;
    const std::uint32_t ntp_seconds =
        std::uint32_t(t[0]) << 24 | std::uint32_t(t[1]) << 16 | std::uint32_t(t[2]) << 8 | t[3];
    return static_cast<std::int64_t>(ntp_seconds - ntp::kUnixToNtpOffset);
}

// Each time message leaves as the whole second it carries begins: the first
// whole second at or after 1, 3 and 6 s from the reply, on the monotonic
// clock, whatever the wall clock does meanwhile. A wake late by more than a
// moment waits for the next second: a stale stamp is worse than a later one.
TEST_F(Run, EachTimeMessageLeavesAsTheWholeSecondItCarriesBegins) {
    constexpr std::int64_t kSecond = 1000000;
    constexpr std::int64_t kStart = 1700000000 * kSecond;
    const struct {
        const char* what;
        std::int64_t wall_at_start_us;
        fake::WallStep step;  // at 0: none
        fake::LateWake late;  // at 0: none
        std::int64_t stamps[3];     // seconds after kStart
        std::int64_t first_late_ms; // the first message's delay past a second after its time
    } cases[] = {
        {"the reply as a second begins", kStart, {}, {}, {1, 3, 6}, 0},
        {"the reply a quarter into a second", kStart + kSecond / 4, {}, {}, {2, 4, 7}, 0},
        {"the reply a millisecond before a second", kStart + kSecond - 1000, {}, {}, {2, 4, 7}, 0},
        {"a wake 3 ms late: still the second it woke for", kStart + kSecond / 4, {}, {1700000, 5000, false},
         {2, 4, 7}, 0},
        {"a wake 9 ms late: the next second", kStart + kSecond / 4, {}, {1700000, 11000, false}, {3, 4, 7}, 1000},
        // Other programs' work keeps the wake 100 ms before it waiting: the
        // last moments, ahead of them, are on time.
        {"a wake 20 ms late behind the load: still its second", kStart + kSecond / 4, {},
         {1000000, 20000, false, true}, {2, 4, 7}, 0},
        // Its sleep overshoots the second that has come sooner: a second later.
        {"the wall clock stepped half a second on while it sleeps", kStart + kSecond / 4, {500000, kSecond / 2},
         {}, {3, 4, 7}, 1000},
        {"the wall clock stepped an hour back while it waits", kStart + kSecond / 4, {2000000, -3600 * kSecond}, {},
         {2, 4 - 3600, 7 - 3600}, 0},
    };
    for (const auto& c : cases) {
        FakeRun fresh;
        fake::add_datagram(fresh.net(), instrument_request().data(), 300, "0.0.0.0", 68);
        fake::set_wall_clock(fresh.net(), c.wall_at_start_us);
        if (c.step.at_us != 0) fake::step_wall_clock(fresh.net(), c.step.at_us, c.step.by_us);
        if (c.late.at_us != 0) fake::wake_late(fresh.net(), c.late.at_us, c.late.by_us, c.late.behind_load);

        const Outcome o = fresh.run([] { return udpProtocol(); });

        SCOPED_TRACE(c.what);
        EXPECT_EQ(o.out, kReplySent + kDone);
        EXPECT_EQ(o.status, 0);
        ASSERT_EQ(fresh.net()->sent_count, 4);
        for (int i = 0; i < 3; ++i) {
            const fake::Sent& m = fresh.net()->sent[i + 1];
            SCOPED_TRACE("time message " + std::to_string(i + 1));
            EXPECT_EQ(stamp_of(m), kStart / kSecond + c.stamps[i]);
            // It left within a few milliseconds of the second it carries, and
            // no earlier than 1, 3 or 6 s after the reply.
            EXPECT_GE(m.wall_us, stamp_of(m) * kSecond);
            EXPECT_LT(m.wall_us, stamp_of(m) * kSecond + 4000);
            EXPECT_GE(m.at_ms, ntp::kPushAfterMs[i]);
            EXPECT_LT(m.at_ms, ntp::kPushAfterMs[i] + 1000 + 4 + (i == 0 ? c.first_late_ms : 0));
            EXPECT_TRUE(m.ahead) << "sent ahead of the load";
        }
        EXPECT_FALSE(fresh.net()->ahead) << "the tool's ordinary place given back";
    }
}

TEST_F(Run, TheReplyOnlyEverGoesOutAsABroadcastFromPort67) {
    send_datagram(instrument_request(), "0.0.0.0", 68);
    script_clock();
    run_tool();
    ASSERT_EQ(net()->sent_count, 4);
    EXPECT_EQ(sent_route(0), "10.1.1.100:67 -> 255.255.255.255:68");
    for (int i = 1; i < 4; ++i) EXPECT_EQ(sent_route(i), "10.1.1.100:49152 -> 10.1.1.101:123");
}

// The intake, through a whole run: each datagram is either served or
// announced, rejected, and followed by the instrument's own request.
struct IntakeCase {
    const char* what;
    Bytes datagram;
    const char* from;
    std::uint16_t port;
    bool accepted;
};

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
}

Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

TEST_F(Run, IntakeServesOnlyTheInstrumentFromTheUnsetAddress) {
    const Bytes request = instrument_request();
    const IntakeCase cases[] = {
        {"the instrument's request", request, "0.0.0.0", 68, true},
        {"a reply-shaped datagram with its address", with_byte(request, bootp::kOp, 2), "0.0.0.0", 68, true},
        {"op 255 with its address", with_byte(request, bootp::kOp, 255), "0.0.0.0", 68, true},
        {"34 bytes with its address", first(request, 34), "0.0.0.0", 68, true},
        {"its address from another port", request, "0.0.0.0", 1234, true},
        {"33 bytes", first(request, 33), "0.0.0.0", 68, false},
        {"an empty datagram", {}, "0.0.0.0", 68, false},
        {"another hardware address", with_byte(request, bootp::kChaddr + 5, 0x52), "0.0.0.0", 68, false},
        {"its address from an address it holds", request, "10.1.1.101", 68, false},
        {"its address from another computer", request, "192.168.4.20", 67, false},
    };
    for (const IntakeCase& c : cases) {
        FakeRun fresh;
        fake::add_datagram(fresh.net(), c.datagram.data(), static_cast<int>(c.datagram.size()), c.from, c.port);
        fake::add_datagram(fresh.net(), request.data(), static_cast<int>(request.size()), "0.0.0.0", 68);
        fake::set_wall_clock(fresh.net(), kWallAtStartUs);

        const Outcome o = fresh.run([] { return udpProtocol(); });

        SCOPED_TRACE(c.what);
        const std::string arrival = received(c.from, c.port);
        EXPECT_EQ(o.out, c.accepted ? kListening + arrival + kReplying + kDone
                                    : kListening + arrival + kRejected + kInstrumentArrives + kReplying + kDone);
        EXPECT_EQ(o.status, 0);
        ASSERT_EQ(fresh.net()->sent_count, 4);
        std::uint8_t expected[bootp::kReplySize];
        bootp::layout_reply(in_listen_buffer(c.accepted ? c.datagram : request).data(), kBuiltinOffer, expected);
        const fake::Sent& reply = fresh.net()->sent[0];
        EXPECT_EQ(Bytes(reply.bytes, reply.bytes + reply.len), Bytes(expected, expected + sizeof expected));
    }
}

TEST_F(Run, NothingOfAnEarlierDatagramReachesTheReply) {
    Bytes foreign(9000, 0xEE);  // longer than the buffer: cut to 8192
    std::copy(kInstrumentMac, kInstrumentMac + 6, foreign.begin() + bootp::kChaddr);
    send_datagram(foreign, "10.1.1.9", 68);
    send_datagram(first(instrument_request(), 34), "0.0.0.0", 68);
    script_clock();

    const Outcome o = run_tool();

    EXPECT_EQ(o.out, kListening + received("10.1.1.9", 68) + kRejected + kInstrumentArrives + kReplying + kDone);
    EXPECT_EQ(std::string(net()->events[5].text), "recv 3 8192 from 10.1.1.9:68");
    ASSERT_GE(net()->sent_count, 1);
    const Bytes reply = sent_bytes(0);
    EXPECT_EQ(Bytes(reply.begin() + 34, reply.begin() + bootp::kOptions), zeros(bootp::kOptions - 34));
    for (std::size_t i = 0; i < reply.size(); ++i) EXPECT_NE(reply[i], 0xEE) << "byte " << i;
}

}  // namespace
