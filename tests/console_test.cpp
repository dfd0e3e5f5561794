// The console as a log: written out exactly where the tool blocks or stops,
// in the order of the steps, and never the reason a run fails or dies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootp_request.h"
#include "child_run.h"
#include "run.h"
#include "transcript.h"

namespace {

void script_good_run(fake::Net* n, bool with_foreign) {
    const Bytes foreign = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3};
    if (with_foreign) fake::add_datagram(n, foreign.data(), static_cast<int>(foreign.size()), "10.1.1.7", 5000);
    fake::add_datagram(n, instrument_request().data(), 300, "0.0.0.0", 68);
    fake::set_wall_clock(n, kWallAtStartUs);
}

Outcome run_tool(FakeRun* run, Console console = Console::kSeparate) {
    return run->run([] { return udpProtocol(); }, console);
}

// What the console has shown when each call is made: the text up to the last
// receive or sleep, and nothing more. Between the request and the reply it
// shows nothing new: the three lines of that stretch wait for the first sleep.
TEST(Console, ShowsExactlyTheTextUpToEachBlockingCall) {
    FakeRun run;
    script_good_run(run.net(), true);

    const Outcome o = run_tool(&run);

    const std::string first_wait = kListening + "Waiting for data...";
    const std::string second_wait =
        first_wait + "Received packet from 10.1.1.7 from their port 5000\n" + kRejected + "Waiting for data...";
    const std::string replied = second_wait + "Received packet from 0.0.0.0 from their port 68\n" + kReplying;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"startup 0x0202", ""},
        {"socket 3", ""},
        {"socket 4", ""},
        {"socket 5", ""},
        {"bind 3 0.0.0.0:67", ""},
        {"recv 3 7 from 10.1.1.7:5000", first_wait},
        {"recv 3 300 from 0.0.0.0:68", second_wait},
        {"close 3", second_wait},
        {"bind 4 10.1.1.100:67", second_wait},
        {"broadcast 4", second_wait},
        {"send 4 300 from 10.1.1.100:67 to 255.255.255.255:68", second_wait},
        {"close 4", second_wait},
        {"bind 5 10.1.1.100:0", second_wait},
        {"sleep 900000 us", replied},
        {"sleep 97999 us", replied},
        {"send 5 48 from 10.1.1.100:49152 to 10.1.1.101:123", replied},
        {"sleep 1899999 us", replied},
        {"sleep 97999 us", replied},
        {"send 5 48 from 10.1.1.100:49152 to 10.1.1.101:123", replied},
        {"sleep 2899999 us", replied},
        {"sleep 97999 us", replied},
        {"send 5 48 from 10.1.1.100:49152 to 10.1.1.101:123", replied},
        {"close 5", replied},
        {"cleanup", replied},
    };

    EXPECT_EQ(o.out, replied + kDone);
    ASSERT_EQ(run.net()->event_count, static_cast<int>(expected.size()));
    for (int i = 0; i < run.net()->event_count; ++i) {
        const fake::Event& e = run.net()->events[i];
        EXPECT_EQ(e.text, expected[i].first);
        EXPECT_EQ(e.stdout_bytes, static_cast<long>(expected[i].second.size())) << "at " << e.text;
    }
}

// With both streams in one file, each message stands where its step put it.
TEST(Console, BothStreamsInOneFileKeepTheStepOrder) {
    struct Case {
        const char* what;
        fake::Call call;
        int nth;
        int error;
        std::string log;
    };
    const Case cases[] = {
        {"broadcast option", fake::kBroadcast, 1, 13, kReplySent + "setsockopt (SO_BROADCAST): Permission denied\n"},
        {"reply bind", fake::kBind, 2, 99, kReplySent + "Bind failed with error code : 99"},
        {"second time send", fake::kSend, 3, 101, kReplySent + "sendto() failed with error code : 101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        script_good_run(run.net(), false);
        fake::fail_call(run.net(), c.call, c.nth, c.error);

        const Outcome o = run_tool(&run, Console::kMerged);

        EXPECT_EQ(o.err, c.log);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.status, 1);
    }
}

// A console that cannot be written neither stops the instrument from being
// served nor changes the exit status; it is reported once, at the end.
TEST(Console, ALostConsoleIsReportedOnceAndTheInstrumentStillServed) {
    struct Case {
        const char* what;
        Console console;
        const char* reason;
    };
    const Case cases[] = {
        {"a full disk", Console::kFull, "No space left on device"},
        {"a closed standard output", Console::kClosed, "Bad file descriptor"},
        {"a pipe whose reader has gone", Console::kBrokenPipe, "Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        script_good_run(run.net(), true);

        const Outcome o = run_tool(&run, c.console);

        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, std::string("Console output was lost: ") + c.reason + "\n");
        EXPECT_EQ(run.net()->sent_count, 4);
        ASSERT_GT(run.net()->event_count, 0);
        EXPECT_EQ(std::string(run.net()->events[run.net()->event_count - 1].text), "cleanup");
    }
}

TEST(Console, AFailedRunOnALostConsoleKeepsStatusOneAndSaysBoth) {
    FakeRun run;
    script_good_run(run.net(), false);
    fake::fail_call(run.net(), fake::kBroadcast, 1, 13);

    const Outcome o = run_tool(&run, Console::kFull);

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "setsockopt (SO_BROADCAST): Permission denied\nConsole output was lost: No space left on device\n");
    EXPECT_EQ(run.net()->sent_count, 0);
}

}  // namespace
