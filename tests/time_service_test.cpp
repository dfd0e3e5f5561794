// Whether Windows keeps the clock synchronised, judged from the Windows
// Time service's own word: its state, how it starts, and its status as
// w32tm prints it in the user's language.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/time_service.h"

namespace {

// As a workgroup PC prints it once it has synchronised.
constexpr char kSynchronisedEnglish[] =
    "Leap Indicator: 0(no warning)\r\n"
    "Stratum: 4 (secondary reference - syncd by (S)NTP)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n"
    "Root Delay: 0.0312500s\r\n"
    "Root Dispersion: 7.7902343s\r\n"
    "ReferenceId: 0xC0A80001 (source IP:  192.168.0.1)\r\n"
    "Last Successful Sync Time: 6/19/2026 9:14:02 AM\r\n"
    "Source: time.windows.com,0x9\r\n"
    "Poll Interval: 10 (1024s)\r\n";

// The same in German: other labels, the same lines and numbers.
constexpr char kSynchronisedGerman[] =
    "Sprungindikator: 0(keine Warnung)\r\n"
    "Stratum: 3 (Sekund\x84rreferenz - synchr. \x81" "ber (S)NTP)\r\n"
    "Pr\x84zision: -23 (119.209ns pro Tick)\r\n"
    "Stammverz\x94gerung: 0.0312500s\r\n"
    "Stammstreuung: 7.7767006s\r\n"
    "Referenz-ID: 0xC0A80001 (Quell-IP:  192.168.0.1)\r\n"
    "Letzte erfolgr. Synchronisierungszeit: 14.12.2026 09:00:01\r\n"
    "Quelle: ntp.example.org\r\n"
    "Abrufintervall: 10 (1024s)\r\n";

// French puts a space before each colon; a source named in the OEM code
// page is said by its reference id.
constexpr char kSynchronisedFrenchOemSource[] =
    "Indicateur de saut : 0(aucun avertissement)\r\n"
    "Strate : 2 (r\x82" "f\x82rence secondaire - synchronis\x82" "e par (S)NTP)\r\n"
    "Pr\x82" "cision : -23 (119.209ns par battement)\r\n"
    "D\x82lai de la racine : 0.0000000s\r\n"
    "Dispersion de la racine : 0.0100000s\r\n"
    "ID de r\x82" "f\x82rence : 0x564D4943 (nom de la source :  \"VMIC\")\r\n"
    "Heure de la derni\x8Are synchronisation r\x82ussie : 14/12/2026 09:00:01\r\n"
    "Source : Fournisseur de synchronisation d'heure IC de l'ordinateur virtuel \x85\r\n"
    "Intervalle d'interrogation : 6 (64s)\r\n";

// Running, and never synchronised: the free-running system clock.
constexpr char kNeverSynchronised[] =
    "Leap Indicator: 3(not synchronized)\r\n"
    "Stratum: 0 (unspecified)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n"
    "Root Delay: 0.0000000s\r\n"
    "Root Dispersion: 0.0000000s\r\n"
    "ReferenceId: 0x00000000 (unspecified)\r\n"
    "Last Successful Sync Time: unspecified\r\n"
    "Source: Free-running System Clock\r\n"
    "Poll Interval: 10 (1024s)\r\n";

// Running on the computer's own oscillator, at stratum 1 and with no
// warning: what today's judgement took for synchronised.
constexpr char kLocalClock[] =
    "Leap Indicator: 0(no warning)\r\n"
    "Stratum: 1 (primary reference - syncd by radio clock)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n"
    "Root Delay: 0.0000000s\r\n"
    "Root Dispersion: 10.0000000s\r\n"
    "ReferenceId: 0x4C4F434C (source name:  \"LOCL\")\r\n"
    "Last Successful Sync Time: 12/14/2026 8:00:00 AM\r\n"
    "Source: Local CMOS Clock\r\n"
    "Poll Interval: 6 (64s)\r\n";

// A source that has been unreachable long enough for the service to say so.
constexpr char kLostSource[] =
    "Leap Indicator: 3(not synchronized)\r\n"
    "Stratum: 4 (secondary reference - syncd by (S)NTP)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n"
    "Root Delay: 0.0312500s\r\n"
    "Root Dispersion: 47.0000000s\r\n"
    "ReferenceId: 0xC0A80001 (source IP:  192.168.0.1)\r\n"
    "Last Successful Sync Time: 6/1/2026 9:14:02 AM\r\n"
    "Source: time.windows.com,0x9\r\n"
    "Poll Interval: 15 (32768s)\r\n";

// /verbose, as a PC prints it 2 hours after its last good synchronisation:
// the status, then a blank line and more, the time since last.
constexpr char kVerboseTwoHours[] =
    "Leap Indicator: 0(no warning)\r\n"
    "Stratum: 4 (secondary reference - syncd by (S)NTP)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n"
    "Root Delay: 0.0312500s\r\n"
    "Root Dispersion: 0.1000000s\r\n"
    "ReferenceId: 0xC0A80001 (source IP:  192.168.0.1)\r\n"
    "Last Successful Sync Time: 6/19/2026 9:14:02 AM\r\n"
    "Source: time.windows.com,0x9\r\n"
    "Poll Interval: 10 (1024s)\r\n"
    "\r\n"
    "Phase Offset: 0.0001234s\r\n"
    "ClockRate: 0.0156250s\r\n"
    "State Machine: 2 (Sync)\r\n"
    "Time Source Flags: 0 (None)\r\n"
    "Server Role: 0 (None)\r\n"
    "Last Sync Error: 0 (The command completed successfully.)\r\n"
    "Time since Last Good Sync Time: 7200.1234567s\r\n";

// The same, 10 hours after: the service still says nothing is wrong.
constexpr char kVerboseTenHours[] =
    "Leap Indicator: 0(no warning)\r\n"
    "Stratum: 4 (secondary reference - syncd by (S)NTP)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n"
    "Root Delay: 0.0312500s\r\n"
    "Root Dispersion: 0.1000000s\r\n"
    "ReferenceId: 0xC0A80001 (source IP:  192.168.0.1)\r\n"
    "Last Successful Sync Time: 6/19/2026 9:14:02 AM\r\n"
    "Source: time.windows.com,0x9\r\n"
    "Poll Interval: 15 (32768s)\r\n"
    "\r\n"
    "Phase Offset: 0.0001234s\r\n"
    "ClockRate: 0.0156250s\r\n"
    "State Machine: 2 (Sync)\r\n"
    "Time Source Flags: 0 (None)\r\n"
    "Server Role: 0 (None)\r\n"
    "Last Sync Error: 0 (The command completed successfully.)\r\n"
    "Time since Last Good Sync Time: 36000,5000000s\r\n";

constexpr char kServiceStopped[] =
    "The following error occurred: The service has not been started. (0x80070426)\r\n";

constexpr char kCutShort[] =
    "Leap Indicator: 0(no warning)\r\n"
    "Stratum: 4 (secondary reference - syncd by (S)NTP)\r\n"
    "Precision: -23 (119.209ns per tick)\r\n";

// The text as a program writing UTF-16 to a pipe leaves it, mark first.
std::string utf16(const char* text) {
    std::string wide("\xFF\xFE", 2);
    for (const char* c = text; *c != '\0'; ++c) {
        wide.push_back(*c);
        wide.push_back('\0');
    }
    return wide;
}

TEST(W32tmStatus, EachReadingIsTakenByItsLineWhateverTheLanguage) {
    const std::string wide = utf16(kSynchronisedEnglish);
    const struct {
        const char* what;
        std::string text;
        bool read;
        int leap, stratum;
        std::uint32_t reference;
        const char* source;
    } cases[] = {
        {"English", kSynchronisedEnglish, true, 0, 4, 0xC0A80001, "time.windows.com,0x9"},
        {"German", kSynchronisedGerman, true, 0, 3, 0xC0A80001, "ntp.example.org"},
        {"French, a source in the OEM code page", kSynchronisedFrenchOemSource, true, 0, 2, 0x564D4943, ""},
        {"never synchronised", kNeverSynchronised, true, 3, 0, 0, "Free-running System Clock"},
        {"the local clock", kLocalClock, true, 0, 1, 0x4C4F434C, "Local CMOS Clock"},
        {"written in UTF-16", wide, true, 0, 4, 0xC0A80001, "time.windows.com,0x9"},
        {"lines ending in LF alone", "Leap: 1\nStratum: 2\n3\n4\n5\nReferenceId: 0x0A010164\n7\nSource: x\n", true, 1,
         2, 0x0A010164, "x"},
        {"the service stopped meanwhile", kServiceStopped, false, 0, 0, 0, ""},
        {"cut short", kCutShort, false, 0, 0, 0, ""},
        {"empty", "", false, 0, 0, 0, ""},
        {"a leap indicator out of range", "Leap: 4\nStratum: 2\n3\n4\n5\nR: 0x0A010164\n", false, 0, 0, 0, ""},
        {"a stratum out of range", "Leap: 0\nStratum: 17\n3\n4\n5\nR: 0x0A010164\n", false, 0, 0, 0, ""},
        {"no number after the colon", "Leap: none\nStratum: 2\n3\n4\n5\nR: 0x0A010164\n", false, 0, 0, 0, ""},
        {"a reference id too short", "Leap: 0\nStratum: 2\n3\n4\n5\nR: 0x0A01\n", false, 0, 0, 0, ""},
        {"a reference id not in hex", "Leap: 0\nStratum: 2\n3\n4\n5\nR: 10.1.1.100\n", false, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::W32tmStatus status{};
        ASSERT_EQ(net::read_w32tm_status(c.text.data(), c.text.size(), &status), c.read);
        if (!c.read) continue;
        EXPECT_EQ(status.leap, c.leap);
        EXPECT_EQ(status.stratum, c.stratum);
        EXPECT_EQ(status.reference_id, c.reference);
        EXPECT_STREQ(status.source, c.source);
    }
}

TEST(W32tmStatus, AnOutputLongerThanItsRoomIsReadWithinIt) {
    std::string text = kSynchronisedEnglish;
    text.append(100000, 'x');
    net::W32tmStatus status{};
    EXPECT_TRUE(net::read_w32tm_status(text.data(), text.size(), &status));
    // A source too long for its room is not cut: it is left out whole.
    const std::string source_line = "Source: " + std::string(sizeof status.source, 's') + "\r\n";
    std::string long_source = kSynchronisedEnglish;
    long_source.replace(long_source.find("Source: "), std::strlen("Source: time.windows.com,0x9\r\n"), source_line);
    ASSERT_TRUE(net::read_w32tm_status(long_source.data(), long_source.size(), &status));
    EXPECT_STREQ(status.source, "");
    long_source.erase(long_source.find("ss\r\n"), 1);
    ASSERT_TRUE(net::read_w32tm_status(long_source.data(), long_source.size(), &status));
    EXPECT_EQ(std::string(status.source), std::string(sizeof status.source - 1, 's'));
}

TEST(W32tmStatus, TheRootDelayAndDispersionAreReadAsSeconds) {
    const struct {
        const char* what;
        std::string text;
        std::int64_t delay_us, dispersion_us;
    } cases[] = {
        {"English", kSynchronisedEnglish, 31250, 7790234},
        {"German", kSynchronisedGerman, 31250, 7776700},
        {"French", kSynchronisedFrenchOemSource, 0, 10000},
        {"a decimal comma", "Leap: 0\nStratum: 2\n3\nD: 0,5000000s\nR: 12,25s\nReferenceId: 0x0A010164\n", 500000,
         12250000},
        {"no number", "Leap: 0\nStratum: 2\n3\nD: unspecified\nR:\nReferenceId: 0x0A010164\n", -1, -1},
        {"absurdly large", "Leap: 0\nStratum: 2\n3\nD: 99999999999s\nR: 1s\nReferenceId: 0x0A010164\n", -1,
         1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::W32tmStatus status{};
        ASSERT_TRUE(net::read_w32tm_status(c.text.data(), c.text.size(), &status));
        EXPECT_EQ(status.root_delay_us, c.delay_us);
        EXPECT_EQ(status.root_dispersion_us, c.dispersion_us);
    }
}

net::TimeServiceFacts running(const char* status) {
    return {net::TimeServiceFacts::kRunning, 0, net::TimeServiceFacts::kStartOnTrigger, false, status,
            status != nullptr ? std::strlen(status) : 0, 2, 0, 0};
}

net::TimeServiceFacts stopped(net::TimeServiceFacts::Start start) {
    return {net::TimeServiceFacts::kStopped, 0, start, false, nullptr, 0, 0, 0, 0};
}

net::TimeServiceFacts ended_with(unsigned long exit_code) {
    net::TimeServiceFacts f = running(kServiceStopped);
    f.status_exit = exit_code;
    return f;
}

net::TimeServiceFacts resumed(const char* status, std::int64_t ago_s) {
    net::TimeServiceFacts f = running(status);
    f.resumed_ago_us = ago_s * 1000000;
    return f;
}

TEST(TimeService, SynchronisedOnlyOnItsOwnEvidence) {
    using F = net::TimeServiceFacts;
    F no_sync = running(kSynchronisedEnglish);
    no_sync.no_sync = true;
    const struct {
        const char* what;
        F facts;
        net::ClockSync::State state;
        const char* how;
    } cases[] = {
        {"not installed (Wine)", {F::kNotInstalled, 0, F::kStartUnknown, false, nullptr, 0, 0, 0, 0},
         net::ClockSync::kNotSynchronised, "the Windows Time service (W32Time) is not installed"},
        {"not to be asked", {F::kCannotAsk, 5, F::kStartUnknown, false, nullptr, 0, 0, 0, 0}, net::ClockSync::kUnknown,
         "the Windows Time service cannot be asked (error 5)"},
        // A workgroup PC's normal state between synchronisations: no warning.
        {"stopped, started by a trigger", stopped(F::kStartOnTrigger), net::ClockSync::kUnknown,
         "the Windows Time service starts when needed and is stopped now: it cannot be asked when it last "
         "synchronised"},
        {"stopped, how it starts unread", stopped(F::kStartUnknown), net::ClockSync::kUnknown,
         "the Windows Time service (W32Time) is not running, and whether it starts when needed cannot be read"},
        {"stopped and disabled", stopped(F::kStartDisabled), net::ClockSync::kNotSynchronised,
         "the Windows Time service (W32Time) is disabled"},
        {"stopped, started by hand or at boot", stopped(F::kStartOther), net::ClockSync::kNotSynchronised,
         "the Windows Time service (W32Time) is not running"},
        {"running, set not to synchronise", no_sync, net::ClockSync::kNotSynchronised,
         "the Windows Time service is set not to synchronise it (Type NoSync)"},
        {"running, w32tm not run", running(nullptr), net::ClockSync::kUnknown,
         "the Windows Time service's status cannot be read: w32tm failed with error 2"},
        {"running, its status unreadable", running(kServiceStopped), net::ClockSync::kUnknown,
         "the Windows Time service's status cannot be read from w32tm /query /status"},
        {"synchronised from a server", running(kSynchronisedEnglish), net::ClockSync::kSynchronised,
         "the Windows Time service synchronises it from time.windows.com,0x9, stratum 4"},
        {"synchronised, in German", running(kSynchronisedGerman), net::ClockSync::kSynchronised,
         "the Windows Time service synchronises it from ntp.example.org, stratum 3"},
        {"synchronised, its source in the OEM code page", running(kSynchronisedFrenchOemSource),
         net::ClockSync::kSynchronised, "the Windows Time service synchronises it, reference 0x564D4943, stratum 2"},
        {"never synchronised", running(kNeverSynchronised), net::ClockSync::kNotSynchronised,
         "the Windows Time service has not synchronised it: leap indicator 3, stratum 0"},
        {"its source lost", running(kLostSource), net::ClockSync::kNotSynchronised,
         "the Windows Time service has not synchronised it: leap indicator 3, stratum 4"},
        {"the free-running local clock", running(kLocalClock), net::ClockSync::kNotSynchronised,
         "the Windows Time service keeps it by this computer's own clock alone (reference LOCL)"},
        // w32tm's own exit status: a refusal said as one.
        {"w32tm denied access", ended_with(0x80070005UL), net::ClockSync::kUnknown,
         "the Windows Time service refuses this account its status: w32tm /query /status was denied access "
         "(0x80070005)"},
        {"w32tm failed otherwise", ended_with(0x80070426UL), net::ClockSync::kUnknown,
         "the Windows Time service's status cannot be read: w32tm ended with 0x80070426"},
        // The time since its last good synchronisation bounds its word.
        {"synchronised 2 hours ago", running(kVerboseTwoHours), net::ClockSync::kSynchronised,
         "the Windows Time service synchronises it from time.windows.com,0x9, stratum 4"},
        {"synchronised 10 hours ago", running(kVerboseTenHours), net::ClockSync::kNotSynchronised,
         "the Windows Time service last synchronised it 10.0 hours ago: its error may be 16 s or more by now"},
        // After a resume (Fast Startup's too), unknown until it synchronised since.
        {"resumed 60 s ago, synchronised 2 hours ago", resumed(kVerboseTwoHours, 60), net::ClockSync::kUnknown,
         "it resumed from sleep or hibernation 60 s ago: not synchronised by the Windows Time "
         "service since"},
        {"resumed 3 hours ago, synchronised 2 hours ago", resumed(kVerboseTwoHours, 3 * 3600),
         net::ClockSync::kSynchronised, "the Windows Time service synchronises it from time.windows.com,0x9, stratum 4"},
        {"resumed, no time since printed", resumed(kSynchronisedEnglish, 600), net::ClockSync::kUnknown,
         "it resumed from sleep or hibernation 600 s ago: not synchronised by the Windows Time "
         "service since"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const net::ClockSync sync = net::judge_time_service(c.facts);
        EXPECT_EQ(sync.state, c.state);
        EXPECT_STREQ(sync.how, c.how);
    }
}

// What the time answers say of their source: the service's own figures
// while it synchronises, none otherwise.
TEST(TimeService, ItsSourceIsToldOnlyWhileItSynchronises) {
    const struct {
        const char* what;
        const char* status;
        int stratum;
        std::uint32_t reference;
        std::int64_t delay_us, dispersion_us;
    } cases[] = {
        {"synchronised", kSynchronisedEnglish, 4, 0xC0A80001, 31250, 7790234},
        {"synchronised, in French", kSynchronisedFrenchOemSource, 2, 0x564D4943, 0, 10000},
        {"never synchronised", kNeverSynchronised, 0, 0, -1, -1},
        {"its source lost", kLostSource, 0, 0, -1, -1},
        {"the local clock", kLocalClock, 0, 0, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const net::ClockSync sync = net::judge_time_service(running(c.status));
        EXPECT_EQ(sync.source_stratum, c.stratum);
        EXPECT_EQ(sync.source_reference, c.reference);
        EXPECT_EQ(sync.root_delay_us, c.delay_us);
        EXPECT_EQ(sync.root_dispersion_us, c.dispersion_us);
        EXPECT_EQ(sync.error_us, -1) << "the time service gives no error bound of the kernel's kind";
    }
}

}  // namespace
