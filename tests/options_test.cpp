// The command line over the fake platform, in child processes: options that
// change what a run serves, the cases every station configuration is held
// to, usage errors that touch nothing, and the preflight check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bootp/bootp.h"
#include "bootp_request.h"
#include "child_run.h"
#include "options.h"
#include "station.h"
#include "transcript.h"

int station_main(int argc, char** argv);  // the tool's own main, renamed for the tests

namespace {

using Words = std::vector<std::string>;

// Runs `body` with `words` as its command line, in a child over the fake.
template <typename Body>
Outcome run_with(FakeRun* run, const Words& words, Body body) {
    return run->run([&words, body] {
        Words copies = words;
        copies.insert(copies.begin(), "station");
        std::vector<char*> argv;
        for (std::string& w : copies) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        return body(static_cast<int>(copies.size()), argv.data());
    });
}

Outcome run_main(FakeRun* run, const Words& words) { return run_with(run, words, station_main); }

int calls_made(const fake::Net* n) {
    int total = 0;
    for (int c : n->calls) total += c;
    return total + n->event_count;
}

std::vector<std::string> events(const fake::Net* n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n->event_count; ++i) texts.emplace_back(n->events[i].text);
    return texts;
}

// ---- The cases shared with the configure-time test.

std::string option_for(const std::string& variable) {
    if (variable == "STATION_ADDRESS") return "--station-address";
    if (variable == "INSTRUMENT_ADDRESS") return "--instrument-address";
    if (variable == "INSTRUMENT_MAC") return "--instrument-mac";
    if (variable == "INSTRUMENT_NAME") return "--instrument-name";
    ADD_FAILURE() << "no option for " << variable;
    return "";
}

// \t, \\ and \xHH, as the case file writes them.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
        } else if (field[i + 1] == 't') {
            out += '\t';
            ++i;
        } else if (field[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += field[++i];
        }
    }
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

// How a refusal shows a value: control characters and bytes above 0x7E
// escaped, so that the message stays one line of plain text (the usage cases
// below pin the forms).
std::string escaped(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

struct ConfigCase {
    std::string verdict;                                     // "refuse" or "accept"
    std::string named, reason;                               // refuse: the variable named and the reason
    std::string effective;                                   // accept: VAR=VALUE in effect
    std::vector<std::pair<std::string, std::string>> given;  // the settings
};

std::vector<ConfigCase> read_cases() {
    std::ifstream in(STATION_CONFIG_CASES);
    std::vector<ConfigCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::size_t start = 0, tab;
        while ((tab = line.find('\t', start)) != std::string::npos) {
            fields.push_back(unescape(line.substr(start, tab - start)));
            start = tab + 1;
        }
        fields.push_back(unescape(line.substr(start)));
        ConfigCase c;
        c.verdict = fields[0];
        std::size_t settings = 2;
        if (c.verdict == "refuse") {
            c.named = fields[1];
            c.reason = fields[2];
            settings = 3;
        } else {
            c.effective = fields[1];
        }
        for (std::size_t i = settings; i < fields.size(); ++i) {
            const std::size_t eq = fields[i].find('=');
            c.given.emplace_back(fields[i].substr(0, eq), fields[i].substr(eq + 1));
        }
        cases.push_back(c);
    }
    return cases;
}

std::string builtin_value(const std::string& variable) {
    if (variable == "STATION_ADDRESS") return builtin_my_IP;
    if (variable == "INSTRUMENT_ADDRESS") return builtin_agilent_IP;
    if (variable == "INSTRUMENT_MAC") return "00:01:E6:02:E4:51";
    return builtin_name;
}

// The configuration a run would serve, as VAR=VALUE lines.
int print_configuration(int argc, char** argv) {
    if (take_options(argc, argv) != Mode::kServe) return 9;
    std::printf("STATION_ADDRESS=%s\nINSTRUMENT_ADDRESS=%s\n", my_IP, agilent_IP);
    std::printf("INSTRUMENT_MAC=%02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    std::printf("INSTRUMENT_NAME=%s\n", name);
    return 0;
}

TEST(Options, HoldToTheSameRulesAsTheBuild) {
    const std::vector<ConfigCase> cases = read_cases();
    ASSERT_GT(cases.size(), 40u);
    for (const ConfigCase& c : cases) {
        Words words;
        std::string shown = builtin_value(c.named);
        for (const auto& [variable, value] : c.given) {
            words.push_back(option_for(variable));
            words.push_back(value);
            if (variable == c.named) shown = escaped(trimmed(value));
        }
        SCOPED_TRACE(::testing::PrintToString(words));
        FakeRun run;
        if (c.verdict == "refuse") {
            const Outcome o = run_main(&run, words);
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(o.out, "");
            const std::string opening = "station: " + option_for(c.named) + " \"" + shown + "\": ";
            EXPECT_EQ(o.err.substr(0, opening.size()), opening) << o.err;
            EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line";
            EXPECT_EQ(calls_made(run.net()), 0);
        } else {
            const Outcome o = run_with(&run, words, print_configuration);
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_NE(o.out.find(c.effective + "\n"), std::string::npos) << o.out;
        }
    }
}

// ---- Good options: the run serves the instrument they describe.

struct GoodCase {
    const char* what;
    Words words;
    const char* station;
    const char* instrument;
    std::uint8_t hardware[6];
    const char* host_name;
};

const GoodCase kGood[] = {
    {"all four, as separate words",
     {"--station-address", "172.29.44.1", "--instrument-address", "172.29.44.254", "--instrument-mac",
      "02-AB-cd-00-11-22", "--instrument-name", "ms-\"\\9"},
     "172.29.44.1", "172.29.44.254", {0x02, 0xAB, 0xCD, 0x00, 0x11, 0x22}, "ms-\"\\9"},
    {"all four, with =",
     {"--instrument-name=LAB-07", "--instrument-mac=00:1b:44:11:3a:b7", "--instrument-address=192.168.7.20",
      "--station-address=192.168.7.1"},
     "192.168.7.1", "192.168.7.20", {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7}, "LAB-07"},
    {"the hardware address alone", {"--instrument-mac", "00:01:E6:02:E4:52"},
     "10.1.1.100", "10.1.1.101", {0x00, 0x01, 0xE6, 0x02, 0xE4, 0x52}, "instr1"},
    {"the instrument's address alone, with a trailing blank", {"--instrument-address", "10.1.1.7 "},
     "10.1.1.100", "10.1.1.7", {0x00, 0x01, 0xE6, 0x02, 0xE4, 0x51}, "instr1"},
};

std::string endpoints_for(const std::string& station, const std::string& instrument) {
    return "Binding sockets to their addresses and ports:\n"
           "\tCreating a socket with the address of 0.0.0.0:67\n"
           "\tCreating a socket with the address of " + station + ":67\n"
           "\tCreating a socket with the address of 255.255.255.255:68\n"
           "\tCreating a socket with the address of " + instrument + ":123\n"
           "\tCreating a socket with the address of " + station + ":0\n";
}

Bytes ipv4_bytes(const char* dotted) {
    unsigned a, b, c, d;
    std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)};
}

TEST(Options, ARunServesTheInstrumentTheOptionsDescribe) {
    for (const GoodCase& c : kGood) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        Bytes request = instrument_request();
        Bytes other = request;  // the default instrument's request: rejected unless it is the one
        std::copy(c.hardware, c.hardware + 6, request.begin() + bootp::kChaddr);
        const bool default_mac = other == request;
        if (!default_mac) fake::add_datagram(run.net(), other.data(), 300, "0.0.0.0", 68);
        fake::add_datagram(run.net(), request.data(), 300, "0.0.0.0", 68);
        fake::set_wall_clock(run.net(), kWallAtStartUs);

        const Outcome o = run_main(&run, c.words);

        EXPECT_EQ(o.status, 0) << o.err;
        const std::string rejected = default_mac ? "" : kInstrumentArrives + kRejected;
        EXPECT_EQ(o.out, kOpening + endpoints_for(c.station, c.instrument) + kBound + rejected + kInstrumentArrives +
                             kReplying + kDone);
        const std::string station = c.station, instrument = c.instrument;
        const std::vector<std::string> e = events(run.net());
        EXPECT_NE(std::find(e.begin(), e.end(), "bind 4 " + station + ":67"), e.end());
        EXPECT_NE(std::find(e.begin(), e.end(), "bind 5 " + station + ":0"), e.end());
        ASSERT_EQ(run.net()->sent_count, 4);
        char from[32], to[32];
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(std::string(fake::endpoint_text(run.net()->sent[i].to, to, sizeof to)), instrument + ":123");
        EXPECT_EQ(std::string(fake::endpoint_text(run.net()->sent[0].local, from, sizeof from)), station + ":67");

        const std::uint8_t* reply = run.net()->sent[0].bytes;
        EXPECT_EQ(Bytes(reply + bootp::kYiaddr, reply + bootp::kYiaddr + 4), ipv4_bytes(c.instrument));
        EXPECT_EQ(Bytes(reply + bootp::kSiaddr, reply + bootp::kSiaddr + 4), ipv4_bytes(c.station));
        EXPECT_EQ(Bytes(reply + bootp::kGiaddr, reply + bootp::kGiaddr + 4), ipv4_bytes(c.station));
        EXPECT_EQ(Bytes(reply + bootp::kChaddr, reply + bootp::kChaddr + 6), Bytes(c.hardware, c.hardware + 6));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply) + 252, 6), c.host_name);
        EXPECT_EQ(reply[250], bootp::kOptHostName);
    }
}

// ---- Everything else on the command line: one line, status 2, no socket.

struct UsageCase {
    Words words;
    std::string err;
};

const char kSeeHelp[] = " (station --help shows the usage)\n";

// Each case: its one line on the error stream, status 2, and no call on the platform.
template <std::size_t N>
void expect_usage_errors(const UsageCase (&cases)[N]) {
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        FakeRun run;
        const Outcome o = run_main(&run, c.words);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(calls_made(run.net()), 0);
    }
}
const char kOneRequest[] =
    "expected at most one of --check, --discover, --help, --status, --version and --wait-for-address";
const char kKnown[] =
    "expected --station-address, --instrument-address, --instrument-mac, --instrument-name, --instruments, "
    "--lab-of-one, --check, --discover, --wait-for-address, --seconds, --status, --status-file, --metrics-file, "
    "--time-only-when-synchronised, --isolated-network, --help or --version";

TEST(Options, AnythingElseIsOneLineStatusTwoAndNoSocket) {
    const UsageCase cases[] = {
        {{"--bogus"}, std::string("station: unknown option \"--bogus\": ") + kKnown + kSeeHelp},
        {{"-p", "68"}, std::string("station: unknown option \"-p\": ") + kKnown + kSeeHelp},
        {{"10.9.9.9"}, std::string("station: unexpected argument \"10.9.9.9\": ") + kKnown + kSeeHelp},
        {{""}, std::string("station: unexpected argument \"\": ") + kKnown + kSeeHelp},
        {{"--station-addressX", "1"}, std::string("station: unknown option \"--station-addressX\": ") + kKnown + kSeeHelp},
        {{"--instrument-mac"},
         std::string("station: --instrument-mac needs a value: expected the instrument's hardware address, such as "
                     "00:01:E6:02:E4:51") + kSeeHelp},
        {{"--check", "--station-address"},
         std::string("station: --station-address needs a value: expected this computer's IPv4 address on the "
                     "instrument's network, such as 10.1.1.100") + kSeeHelp},
        {{"--instrument-name", "LAB-07", "--instrument-name=LAB-08"},
         std::string("station: --instrument-name given twice: expected it at most once") + kSeeHelp},
        {{"--check", "--check"}, std::string("station: --check given twice: expected it at most once") + kSeeHelp},
        {{"-h", "--help"}, std::string("station: --help given twice: expected it at most once") + kSeeHelp},
        {{"--help", "--bogus"}, std::string("station: unknown option \"--bogus\": ") + kKnown + kSeeHelp},
        // A value that begins with -- is the next option: the value is missing.
        {{"--station-address", "--instrument-address", "10.1.1.5"},
         std::string("station: --station-address needs a value before \"--instrument-address\": expected this "
                     "computer's IPv4 address on the instrument's network, such as 10.1.1.100") + kSeeHelp},
        {{"--instrument-name", "--check"},
         std::string("station: --instrument-name needs a value before \"--check\": expected the instrument's host "
                     "name, six printable ASCII characters") + kSeeHelp},
        // At most one of the requests that are not a run.
        {{"--version", "--check"},
         std::string("station: --version and --check given together: ") + kOneRequest + kSeeHelp},
        {{"--check", "--instrument-name", "LAB-07", "-h"},
         std::string("station: --check and -h given together: ") + kOneRequest + kSeeHelp},
        {{"--help", "--version"},
         std::string("station: --help and --version given together: ") + kOneRequest + kSeeHelp},
        // The time answers' flag is a lab's, once.
        {{"--time-only-when-synchronised"},
         std::string("station: --time-only-when-synchronised without a lab: expected it only with --instruments or "
                     "--lab-of-one, to serve") + kSeeHelp},
        {{"--check", "--time-only-when-synchronised"},
         std::string("station: --time-only-when-synchronised without a lab: expected it only with --instruments or "
                     "--lab-of-one, to serve") + kSeeHelp},
        // A lab of one serves the values' instrument, once.
        {{"--lab-of-one", "--lab-of-one"},
         std::string("station: --lab-of-one given twice: expected it at most once") + kSeeHelp},
        {{"--discover", "--lab-of-one"},
         std::string("station: --lab-of-one with --discover: expected it only to serve or to check, with the values "
                     "of one instrument") + kSeeHelp},
        {{"--lab-of-one", "--wait-for-address"},
         std::string("station: --lab-of-one with --wait-for-address: expected it only to serve or to check, with the "
                     "values of one instrument") + kSeeHelp},
        {{"--lab-of-one", "--instruments", "/nonexistent"},
         std::string("station: --lab-of-one with --instruments: expected it only to serve or to check, with the "
                     "values of one instrument") + kSeeHelp},
        // The metrics are a lab's.
        {{"--metrics-file", "station.prom"},
         std::string("station: --metrics-file without a lab: expected it only with --instruments or --lab-of-one, to "
                     "serve") + kSeeHelp},
        {{"--status", "--metrics-file", "station.prom"},
         std::string("station: --metrics-file without a lab: expected it only with --instruments or --lab-of-one, to "
                     "serve") + kSeeHelp},
        {{"--lab-of-one", "--metrics-file="},
         std::string("station: --metrics-file \"\": expected a file for the lab's metrics (the Prometheus text "
                     "format), such as station.prom") + kSeeHelp},
        {{"--lab-of-one", "--metrics-file", "a.prom", "--metrics-file", "b.prom"},
         std::string("station: --metrics-file given twice: expected it at most once") + kSeeHelp},
        {{"--time-only-when-synchronised", "--time-only-when-synchronised"},
         std::string("station: --time-only-when-synchronised given twice: expected it at most once") + kSeeHelp},
        // A network isolated on purpose is a lab's to be told, once.
        {{"--isolated-network"},
         std::string("station: --isolated-network without a lab: expected it only with --instruments or "
                     "--lab-of-one, to serve") + kSeeHelp},
        {{"--status", "--isolated-network"},
         std::string("station: --isolated-network without a lab: expected it only with --instruments or "
                     "--lab-of-one, to serve") + kSeeHelp},
        {{"--lab-of-one", "--isolated-network", "--isolated-network"},
         std::string("station: --isolated-network given twice: expected it at most once") + kSeeHelp},
        // Control characters are shown escaped: the message stays one line.
        {{"--instrument-name", "lab\n07"},
         std::string("station: --instrument-name \"lab\\n07\": expected exactly six printable ASCII characters: "
                     "the reply carries the host name in exactly six bytes") + kSeeHelp},
        {{"--instrument-mac", "00:01:E6\r\x1b[2J\x7f\t"},
         std::string("station: --instrument-mac \"00:01:E6\\r\\x1B[2J\\x7F\": expected six hexadecimal bytes, all "
                     "separated by \":\" or all by \"-\", such as 00:01:E6:02:E4:51") + kSeeHelp},
        {{"--bo\ngus"}, std::string("station: unknown option \"--bo\\ngus\": ") + kKnown + kSeeHelp},
        {{"a\x01" "b"}, std::string("station: unexpected argument \"a\\x01b\": ") + kKnown + kSeeHelp},
        {{"--instrument-mac", "00:01:E6:02:E4:51", "--station-address", "10.1.1.101"},
         std::string("station: --station-address \"10.1.1.101\": expected an address other than the instrument "
                     "address: the instrument and this computer cannot share one") + kSeeHelp},
    };
    expect_usage_errors(cases);
}

TEST(Options, HelpAndVersionPrintAndTouchNoSocket) {
    for (const Words& words : {Words{"--help"}, Words{"-h"}, Words{"--help", "--instrument-name", "LAB-07"}}) {
        FakeRun run;
        const Outcome o = run_main(&run, words);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out.rfind("Usage: station [OPTION]...\n", 0), 0u) << o.out;
        for (const char* shown : {"--station-address A", "--instrument-address A", "--instrument-mac M",
                                  "--instrument-name N", "--check", "--version", "(built in: 10.1.1.100)",
                                  "(built in: 10.1.1.101)", "(built in: 00:01:E6:02:E4:51)", "(built in: instr1)",
                                  // The exit status of every mode, not of the single run alone.
                                  "  a run                   0 after the reply",
                                  "  --instruments FILE      0 once stopped",
                                  "  --discover              0 at its end",
                                  "  --check                 0 when every check passes",
                                  "  --wait-for-address      0 once the address is there",
                                  "  every mode              2 for a bad option or table"})
            EXPECT_NE(o.out.find(shown), std::string::npos) << shown;
        EXPECT_EQ(calls_made(run.net()), 0);
    }

    FakeRun run;
    const Outcome o = run_main(&run, {"--version"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("station ") + station_version +
                         "\nbuilt-in configuration:\n"
                         "  station address     10.1.1.100\n"
                         "  instrument address  10.1.1.101\n"
                         "  instrument MAC      00:01:E6:02:E4:51\n"
                         "  instrument name     instr1\n");
    EXPECT_EQ(calls_made(run.net()), 0);
}

// ---- The preflight check: each check on a socket of its own, nothing sent.

struct CheckCase {
    const char* what;
    std::vector<fake::Failure> failures;
    std::string out;
    int status;
    net::ClockSync::State clock = net::ClockSync::kSynchronised;
};

const char kPortOk[] = "ok: port 67 can be bound: it is free, and this user has the privilege\n";
const char kAddressOk[] = "ok: 10.1.1.100 is an address of this computer\n";
const char kClockOk[] = "ok: this computer's clock is synchronised (maximum error 1.0 ms)\n";
const char kBroadcastOk[] =
    "ok: a socket can be set to send broadcasts (nothing is sent to try it)\n";

TEST(Check, OneLineEachWithTheRemedyAndNothingSent) {
    const CheckCase cases[] = {
        {"all in place", {}, std::string(kPortOk) + kAddressOk + kBroadcastOk + kClockOk, 0},
        {"port 67 held", {{fake::kBind, 1, 98}},
         std::string("FAILED: port 67 cannot be bound (error code 98): port 67 is held by another program, usually a "
                     "DHCP server: stop it while the tool runs (ss -ulpn 'sport = :67' names it)\n") +
             kAddressOk + kBroadcastOk + kClockOk,
         1},
        {"not privileged", {{fake::kBind, 1, 13}},
         std::string("FAILED: port 67 cannot be bound (error code 13): not privileged enough to bind port 67: run it "
                     "as root, through the service, or give the binary cap_net_bind_service with setcap\n") +
             kAddressOk + kBroadcastOk + kClockOk,
         1},
        {"the address missing", {{fake::kBind, 2, 99}},
         std::string(kPortOk) +
             "FAILED: 10.1.1.100 is not an address of this computer (error code 99): add 10.1.1.100/24 to the "
             "interface on the instrument's network\n" + kBroadcastOk + kClockOk,
         1},
        {"broadcasts refused", {{fake::kBroadcast, 1, 13}},
         std::string(kPortOk) + kAddressOk +
             "FAILED: no socket can be set to send broadcasts (error code 13): the system refuses the broadcast option on a "
             "UDP socket\n" + kClockOk,
         1},
        {"no socket", {{fake::kSocket, 1, 24}},
         "FAILED: port 67 cannot be bound (error code 24): the system refused a socket (too many open files, no "
         "IPv4): fix the cause and check again\n" + std::string(kAddressOk) + kBroadcastOk + kClockOk,
         1},
        {"all three", {{fake::kBind, 1, 98}, {fake::kBind, 2, 99}, {fake::kBroadcast, 1, 1}},
         "FAILED: port 67 cannot be bound (error code 98): port 67 is held by another program, usually a DHCP "
         "server: stop it while the tool runs (ss -ulpn 'sport = :67' names it)\n"
         "FAILED: 10.1.1.100 is not an address of this computer (error code 99): add 10.1.1.100/24 to the "
         "interface on the instrument's network\n"
         "FAILED: no socket can be set to send broadcasts (error code 1): the system refuses the broadcast option on a "
         "UDP socket\n" + std::string(kClockOk),
         1},
        // A clock that is not kept synchronised is told, and fails nothing:
        // the instruments are served all the same.
        {"the clock not synchronised", {},
         std::string(kPortOk) + kAddressOk + kBroadcastOk +
             "warning: this computer's clock is not synchronised (maximum error 16 s or more): the instruments would "
             "be given its time all the same; set up its time sync (timedatectl status shows it)\n",
         0, net::ClockSync::kNotSynchronised},
        {"the clock not to be judged", {},
         std::string(kPortOk) + kAddressOk + kBroadcastOk +
             "warning: whether this computer's clock is synchronised cannot be told (adjtimex failed with error code "
             "1)\n",
         0, net::ClockSync::kUnknown},
        {"the library", {{fake::kStartup, 1, 10091}},
         "FAILED: the socket library cannot start (error code 10091): the system's networking is not available\n", 1},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        for (const fake::Failure& f : c.failures) fake::fail_call(run.net(), f.call, f.nth, f.error);
        fake::clock_sync_from(run.net(), 0, c.clock);

        const Outcome o = run_main(&run, {"--check"});

        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(run.net()->sent_count, 0);
        EXPECT_EQ(run.net()->calls[fake::kRecv], 0);
        int opened = 0, closed = 0;
        for (const std::string& e : events(run.net())) {
            opened += e.rfind("socket ", 0) == 0 && e.find("fails") == std::string::npos;
            closed += e.rfind("close ", 0) == 0 && e.find("not open") == std::string::npos;
        }
        EXPECT_EQ(opened, closed) << "every socket closed again";
    }
}

// An address set on a card that cannot use it yet (Windows: a card without
// its link, as one cabled straight to an instrument that is off) is said so,
// not sent to be added again.
TEST(Check, AnAddressOnACardWithoutLinkIsNotToBeAddedAgain) {
    FakeRun run;
    fake::address_without_link(run.net(), 0, fake::kStationIfindex);
    fake::fail_call(run.net(), fake::kBind, 2, 10049);
    const Outcome o = run_main(&run, {"--check"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, std::string(kPortOk) +
                         "FAILED: 10.1.1.100 is set on lab0, which cannot use it yet (error code 10049): the card has "
                         "no link (its cable is out, or the instrument cabled to it is off), or the system is still "
                         "checking the address: connect it or power the instrument on, then check again\n" +
                         kBroadcastOk + kClockOk);
    EXPECT_EQ(run.net()->sent_count, 0);
}

// Who holds port 67, where the system says so: named, with the services in
// that process, rather than sent to ss or netstat. Held by this station
// itself (its service, a lab, another run), it is fine for a check: a table
// or values are checked beside the running station.
TEST(Check, NamesWhatHoldsPort67AndTakesThisStationsOwnAsFine) {
    const struct {
        const char* what;
        net::PortHolder holder;
        bool service_active;
        int status;
        const char* port_line;
    } cases[] = {
        {"a service's process", {1234, "svchost.exe", "SharedAccess", false}, false, 1,
         "FAILED: port 67 cannot be bound (error code 98): port 67 is held by svchost.exe (process 1234, the service "
         "SharedAccess), usually a DHCP server: stop it while the tool runs"},
        {"a program", {4321, "dnsmasq", "", false}, false, 1,
         "FAILED: port 67 cannot be bound (error code 98): port 67 is held by dnsmasq (process 4321), usually a DHCP "
         "server: stop it while the tool runs"},
        {"another user's process", {77, "", "", false}, false, 1,
         "FAILED: port 67 cannot be bound (error code 98): port 67 is held by process 77, another user's, usually a "
         "DHCP server: stop it while the tool runs (ss -ulpn 'sport = :67' names it)"},
        {"another program while the service runs", {4321, "dnsmasq", "", false}, true, 1,
         "FAILED: port 67 cannot be bound (error code 98): port 67 is held by dnsmasq (process 4321), usually a DHCP "
         "server: stop it while the tool runs"},
        {"this program: a lab", {555, "station", "", true}, false, 0,
         "ok: port 67 is held by this program itself (process 555: the service's run, a lab or another run): the rest "
         "is checked beside it; stop that one before a run by hand"},
        {"an unknown holder while the service runs", {0, "", "", false}, true, 0,
         "ok: port 67 is held by this station's own service, which runs now: the rest is checked beside it; stop the "
         "service before a run by hand (systemctl stop station)"},
        {"the service's run, named", {556, "station", "", false}, true, 0,
         "ok: port 67 is held by this station's own service, which runs now: the rest is checked beside it; stop the "
         "service before a run by hand (systemctl stop station)"},
        {"an unknown holder, no service", {0, "", "", false}, false, 1,
         "FAILED: port 67 cannot be bound (error code 98): port 67 is held by another program, usually a DHCP server: "
         "stop it while the tool runs (ss -ulpn 'sport = :67' names it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        fake::fail_call(run.net(), fake::kBind, 1, 98);
        run.net()->holder = c.holder;
        run.net()->service_active = c.service_active;
        const Outcome o = run_main(&run, {"--check"});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, std::string(c.port_line) + "\n" + kAddressOk + kBroadcastOk + kClockOk);
    }
}

// What the firewall does with the instruments' requests, where the system
// keeps one of its own (Windows): one line a fact, a failure only for what
// certainly stops them.
TEST(Check, SaysWhatTheFirewallDoesWithTheRequests) {
    using F = net::FirewallFacts;
    const auto read = [](bool on, bool blocks_all, bool local_off, bool inbound_blocked, const char* block,
                         const char* allow, const char* time_block = "", const char* time_allow = "",
                         const char* unsure_block = "", const char* unsure_allow = "") {
        F f{F::kRead, 0, "Public", on, blocks_all, local_off, inbound_blocked, {}, {}, {}, {}, {}, {}};
        std::snprintf(f.block_rule, sizeof f.block_rule, "%s", block);
        std::snprintf(f.allow_rule, sizeof f.allow_rule, "%s", allow);
        std::snprintf(f.time_block_rule, sizeof f.time_block_rule, "%s", time_block);
        std::snprintf(f.time_allow_rule, sizeof f.time_allow_rule, "%s", time_allow);
        std::snprintf(f.unsure_block_rule, sizeof f.unsure_block_rule, "%s", unsure_block);
        std::snprintf(f.unsure_allow_rule, sizeof f.unsure_allow_rule, "%s", unsure_allow);
        return f;
    };
    const std::string no_time_rule =
        "warning: no firewall rule lets UDP port 123 in to station.exe (Public profile): a lab's answers to the "
        "instruments' time requests go unasked until one does (the service's rule lets it in)\n";
    const struct {
        const char* what;
        F facts;
        std::string lines;
        int status;
    } cases[] = {
        {"none kept (Linux)", F{}, "", 0},
        {"unreadable (Wine)",
         F{F::kUnreadable, static_cast<long>(0x80004001L), "", false, false, false, false, {}, {}, {}, {}, {}, {}},
         "warning: the firewall cannot be read (error 0x80004001): whether it lets the instruments' requests to UDP "
         "ports 67 and 123 in is not checked\n",
         0},
        {"off", read(false, false, false, false, "", ""),
         "ok: the firewall is off for the current network profile (Public): it stops no request\n", 0},
        {"the service's rule",
         read(true, false, false, false, "", "station service BOOTP", "", "station service BOOTP"),
         "ok: the firewall lets UDP port 67 in to station.exe (Public profile, rule \"station service BOOTP\")\n"
         "ok: the firewall lets UDP port 123 in to station.exe (Public profile, rule \"station service BOOTP\"): the "
         "instruments' time requests\n",
         0},
        {"an older service's rule, port 67 alone", read(true, false, false, false, "", "station service BOOTP"),
         "ok: the firewall lets UDP port 67 in to station.exe (Public profile, rule \"station service BOOTP\")\n" +
             no_time_rule,
         0},
        {"port 123 blocked: a warning, no failure",
         read(true, false, false, false, "", "station service BOOTP", "no time", "station service BOOTP"),
         "ok: the firewall lets UDP port 67 in to station.exe (Public profile, rule \"station service BOOTP\")\n"
         "warning: the firewall's rule \"no time\" blocks UDP port 123 of station.exe (Public profile): a lab's "
         "answers to the instruments' time requests go unasked; delete or disable it (wf.msc, Inbound Rules)\n",
         0},
        {"no rule", read(true, false, false, false, "", ""),
         "warning: no firewall rule lets UDP port 67 in to station.exe (Public profile): the instruments' requests "
         "are dropped until one does; add it as README.txt says (the service adds its own)\n" +
             no_time_rule,
         0},
        // A rule limited to some addresses, interfaces or a service proves
        // nothing: said as unsure, never as ok or FAILED.
        {"only a limited allow rule",
         read(true, false, false, false, "", "", "", "station service BOOTP", "", "lab card only"),
         "warning: the firewall's rule \"lab card only\" lets UDP port 67 in to station.exe, but only for some "
         "addresses, interfaces or a service (Public profile): it may not let the instruments' requests in; a rule "
         "for every address does (the service adds its own)\n"
         "ok: the firewall lets UDP port 123 in to station.exe (Public profile, rule \"station service BOOTP\"): the "
         "instruments' time requests\n",
         0},
        {"a limited block rule beside the service's",
         read(true, false, false, false, "", "station service BOOTP", "", "station service BOOTP", "site only", ""),
         "warning: the firewall's rule \"site only\" blocks UDP port 67 of station.exe, but only for some addresses, "
         "interfaces or a service (Public profile): whether it stops the instruments' requests is not known here; "
         "look at it (wf.msc, Inbound Rules)\n"
         "ok: the firewall lets UDP port 67 in to station.exe (Public profile, rule \"station service BOOTP\")\n"
         "ok: the firewall lets UDP port 123 in to station.exe (Public profile, rule \"station service BOOTP\"): the "
         "instruments' time requests\n",
         0},
        {"a prompt answered with Cancel", read(true, false, false, false, "station.exe", "station BOOTP"),
         "FAILED: the firewall's rule \"station.exe\" blocks UDP port 67 of station.exe (Public profile), and a block "
         "rule wins over every allow rule: delete or disable it (wf.msc, Inbound Rules)\n",
         1},
        {"the profile blocks all", read(true, true, false, false, "", "station BOOTP"),
         "FAILED: the firewall lets no request in: the Public profile blocks all incoming connections, allowed ones "
         "too: turn that setting off, or make the instruments' network Private and allow them there\n",
         1},
        {"Group Policy's rules only", read(true, false, true, false, "", "station BOOTP"),
         "warning: Group Policy applies its own firewall rules here, not this computer's (Public profile): the "
         "station's own rule counts only if Group Policy has one like it; ask its administrator for a rule that lets "
         "UDP port 67 in to station.exe\n",
         0},
        {"Group Policy blocks inbound, and a block rule", read(true, false, true, true, "station.exe", ""),
         "FAILED: the firewall lets no request in: Group Policy blocks all inbound traffic here (Public profile): ask "
         "its administrator for a rule that lets UDP port 67 in to station.exe\n"
         "FAILED: the firewall's rule \"station.exe\" blocks UDP port 67 of station.exe (Public profile), and a block "
         "rule wins over every allow rule: delete or disable it (wf.msc, Inbound Rules)\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        run.net()->firewall = c.facts;
        const Outcome o = run_main(&run, {"--check"});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, std::string(kPortOk) + kAddressOk + kBroadcastOk + c.lines + kClockOk);
    }
}

TEST(Check, UsesTheStationAddressTheOptionsGive) {
    FakeRun run;
    const Outcome o = run_main(&run, {"--check", "--station-address", "192.168.7.1", "--instrument-address",
                                      "192.168.7.20"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              std::string(kPortOk) + "ok: 192.168.7.1 is an address of this computer\n" + kBroadcastOk + kClockOk);
    EXPECT_EQ(events(run.net()), (std::vector<std::string>{
                                     "startup 0x0202", "socket 3", "bind 3 0.0.0.0:67", "close 3", "socket 4",
                                     "bind 4 192.168.7.1:0", "close 4", "socket 5", "broadcast 5", "close 5",
                                     "cleanup"}));
}

}  // namespace

namespace {

// ---- --instruments: a table read and checked before anything else.

// A table file of the test's own, removed again.
struct TableFile {
    std::string path;
    explicit TableFile(const std::string& content) {
        char name[] = "/tmp/station-options-XXXXXX";
        close(mkstemp(name));
        path = name;
        std::FILE* f = std::fopen(name, "w");
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }
    ~TableFile() { std::remove(path.c_str()); }
};

const char kTwo[] = "00:01:E6:02:E4:51 10.1.1.101 instr1\n02:AB:CD:00:11:22 10.1.1.20 lab-07\n";

// A named pipe of the test's own, removed again: opening it to read would
// wait for a writer.
struct Fifo {
    std::string path;
    Fifo() {
        char name[] = "/tmp/station-fifo-XXXXXX";
        close(mkstemp(name));
        std::remove(name);
        path = name;
        mkfifo(name, 0600);
    }
    ~Fifo() { std::remove(path.c_str()); }
};

TEST(Instruments, ATableThatCannotBeServedIsOneLineStatusTwoAndNoSocket) {
    TableFile bad(std::string(kTwo) + "00:30:D3:1A:2B:3C 10.1.1.300 inst02\n");
    TableFile good(kTwo);
    Fifo fifo;
    const UsageCase cases[] = {
        {{"--instruments", bad.path},
         "station: " + bad.path + ":3: the address \"10.1.1.300\": expected an IPv4 address as four decimal numbers 0 "
         "to 255 without leading zeros, such as 10.1.1.100\n"},
        {{"--instruments=/nonexistent/instruments"}, "station: /nonexistent/instruments: No such file or directory\n"},
        {{"--instruments="},
         std::string("station: --instruments \"\": expected a file with one instrument a line: MAC ADDRESS NAME") +
             kSeeHelp},
        {{"--instruments", "/tmp"}, "station: /tmp: expected a plain file that holds the table, and it is a folder\n"},
        {{"--instruments", fifo.path},
         "station: " + fifo.path + ": expected a plain file that holds the table, and it is a named pipe\n"},
        {{"--instruments", "/dev/zero"},
         "station: /dev/zero: expected a plain file that holds the table, and it is a device\n"},
        // The station address decides the /24.
        {{"--station-address", "192.168.7.1", "--instruments", good.path},
         "station: " + good.path + ":1: the address \"10.1.1.101\": expected an address in the station address's "
         "network 192.168.7.0/24: the reply's subnet mask is fixed at 255.255.255.0, so the instrument would get a "
         "server and gateway off its own subnet\n"},
        {{"--instruments"},
         std::string("station: --instruments needs a value: expected a file with one instrument a line: MAC ADDRESS "
                     "NAME") + kSeeHelp},
        {{"--instruments", good.path, "--instruments", good.path},
         std::string("station: --instruments given twice: expected it at most once") + kSeeHelp},
        {{"--instruments", good.path, "--instrument-mac", "00:01:E6:02:E4:52"},
         std::string("station: --instrument-mac with --instruments: expected the instruments' values in the table "
                     "only") + kSeeHelp},
    };
    expect_usage_errors(cases);
}

const char kTimePortFree[] =
    "ok: port 123 of 10.1.1.100 is free: the lab answers the instruments' time requests there\n";

TEST(Instruments, TheCheckSaysWhatTheTableHolds) {
    TableFile good(kTwo);
    FakeRun run;
    const Outcome o = run_main(&run, {"--check", "--instruments", good.path});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kPortOk) + kAddressOk + kTimePortFree + kBroadcastOk + kClockOk + "ok: the table " +
                         good.path + " holds 2 instruments\n");
}

// Who answers the time requests at the station address, for a lab: never
// a failure, since the rest is served all the same.
TEST(Instruments, TheCheckSaysWhoAnswersTheTimeRequests) {
    TableFile good(kTwo);
    const struct {
        const char* what;
        int error;
        net::PortHolder holder;
        const char* line;
    } cases[] = {
        {"chronyd", 98, {812, "chronyd", "", false},
         "ok: port 123 of 10.1.1.100 is held by chronyd (process 812): it answers the instruments' time requests, "
         "and the lab serves the rest\n"},
        {"another user's", 98, {77, "", "", false},
         "ok: port 123 of 10.1.1.100 is held by process 77: it answers the instruments' time requests, and the lab "
         "serves the rest\n"},
        {"unknown", 98, {0, "", "", false},
         "ok: port 123 of 10.1.1.100 is held by another program: it answers the instruments' time requests, and the "
         "lab serves the rest\n"},
        {"the lab itself", 98, {4242, "station", "", true},
         "ok: port 123 of 10.1.1.100 is held by this program itself (process 4242): a lab answers the instruments' "
         "time requests there\n"},
        {"not privileged", 13, {0, "", "", false},
         "warning: port 123 of 10.1.1.100 cannot be bound (error code 13): the lab would leave the instruments' time "
         "requests unanswered, and serve the rest\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        fake::fail_call(run.net(), fake::kBind, 3, c.error);  // port 67, the station address, then port 123
        run.net()->holder = c.holder;
        const Outcome o = run_main(&run, {"--check", "--instruments", good.path});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, std::string(kPortOk) + kAddressOk + c.line + kBroadcastOk + kClockOk + "ok: the table " +
                             good.path + " holds 2 instruments\n");
    }
}

// Another DHCP server on port 67 of every address, for its own card: a
// lab's check takes it as a warning where the station's card's port is
// free, since the lab listens there alone; a single run's check still fails.
TEST(Instruments, TheCheckTakesAServerForAnotherCardAsAWarning) {
    TableFile good(kTwo);
    const std::string table_line = "ok: the table " + good.path + " holds 2 instruments\n";
    const char kBeside[] =
        "warning: port 67 is held by dnsmasq (process 812), for another card: a lab listens on lab0, the station's "
        "card, alone beside it (a single run could not: it binds port 67 of every address)\n";
    const char kHeld[] =
        "FAILED: port 67 cannot be bound (error code 98): port 67 is held by dnsmasq (process 812), usually a DHCP "
        "server: stop it while the tool runs\n";
    const struct {
        const char* what;
        Words words;
        std::vector<int> failed_binds;  // each with 98
        bool address_here;
        int status;
        std::string out;
    } cases[] = {
        {"a lab beside it", {"--check", "--instruments", good.path}, {1}, true, 0,
         std::string(kBeside) + kAddressOk + kTimePortFree + kBroadcastOk + kClockOk + table_line},
        {"a lab of one beside it", {"--check", "--lab-of-one"}, {1}, true, 0,
         std::string(kBeside) + kAddressOk + kTimePortFree + kBroadcastOk + kClockOk +
             "ok: a lab of one serves the instrument of the station's values (no table)\n"},
        {"held on the station's card too", {"--check", "--instruments", good.path}, {1, 2}, true, 1,
         std::string(kHeld) + kAddressOk + kTimePortFree + kBroadcastOk + kClockOk + table_line},
        {"the station's card not there yet", {"--check", "--instruments", good.path}, {1}, false, 0,
         "warning: port 67 is held by dnsmasq (process 812): a lab listens on the station's card alone beside it "
         "once 10.1.1.100 is there, if it holds the port for another card\n"
         "wait: 10.1.1.100 is not an address of this computer yet (error code 99): the lab waits for it, and serves "
         "once 10.1.1.100/24 is on the interface on the instruments' network\n" +
             std::string(kBroadcastOk) + kClockOk + table_line},
        {"a single run", {"--check"}, {1}, true, 1,
         std::string(kHeld) + kAddressOk + kBroadcastOk + kClockOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        run.net()->holder = {812, "dnsmasq", "", false};
        for (const int nth : c.failed_binds) fake::fail_call(run.net(), fake::kBind, nth, 98);
        if (!c.address_here) {
            fake::move_address(run.net(), 0, 0);
            fake::fail_call(run.net(), fake::kBind, 2, 99);  // the station address's own bind
        }
        const Outcome o = run_main(&run, c.words);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
    }
}

// A lab waits for a station address that is missing, so its check does not
// fail for one; a single run's still does (above).
TEST(Instruments, TheCheckTellsOfAMissingAddressAsOneTheLabWaitsFor) {
    TableFile good(kTwo);
    FakeRun run;
    fake::fail_call(run.net(), fake::kBind, 2, 99);
    const Outcome o = run_main(&run, {"--check", "--instruments", good.path});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kPortOk) +
                         "wait: 10.1.1.100 is not an address of this computer yet (error code 99): the lab waits for "
                         "it, and serves once 10.1.1.100/24 is on the interface on the instruments' network\n" +
                         kBroadcastOk + kClockOk + "ok: the table " + good.path + " holds 2 instruments\n");

    // Any other failure of that bind is one.
    FakeRun other;
    fake::fail_call(other.net(), fake::kBind, 2, 24);
    EXPECT_EQ(run_main(&other, {"--check", "--instruments", good.path}).status, 1);
}

// The Debian service checks with the options it serves with: a lab's own
// options pass the check, which takes them as they are.
TEST(Instruments, ALabsOwnOptionsPassItsCheck) {
    TableFile good(kTwo);
    for (const Words& words :
         {Words{"--check", "--lab-of-one", "--time-only-when-synchronised", "--metrics-file", "/run/station/x.prom",
                "--status-file", "/run/station/status.json", "--isolated-network"},
          Words{"--check", "--instruments", good.path, "--time-only-when-synchronised", "--metrics-file=x.prom"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        FakeRun run;
        const Outcome o = run_main(&run, words);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
    }
}

// A lab of one is checked as a lab: the station address waited for, port 123
// said, and its one instrument's address judged; the last line names where
// the instrument comes from.
TEST(Instruments, ALabOfOneIsCheckedAsALab) {
    const char kOfOne[] = "ok: a lab of one serves the instrument of the station's values (no table)\n";
    FakeRun run;
    const Outcome o = run_main(&run, {"--check", "--lab-of-one"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kPortOk) + kAddressOk + kTimePortFree + kBroadcastOk + kClockOk + kOfOne);

    FakeRun missing;
    fake::fail_call(missing.net(), fake::kBind, 2, 99);
    const Outcome waits = run_main(&missing, {"--check", "--lab-of-one", "--station-address", "10.1.1.1"});
    EXPECT_EQ(waits.status, 0) << waits.err;
    EXPECT_EQ(waits.out, std::string(kPortOk) +
                             "wait: 10.1.1.1 is not an address of this computer yet (error code 99): the lab waits "
                             "for it, and serves once 10.1.1.1/24 is on the interface on the instruments' network\n" +
                             kBroadcastOk + kClockOk + kOfOne);

    // Its instrument's address is judged against the station's prefix, as
    // the lab reaches it.
    FakeRun narrow;
    narrow.net()->station_mask = net::inet_addr("255.255.255.255");
    const Outcome far = run_main(&narrow, {"--check", "--lab-of-one"});
    EXPECT_EQ(far.status, 0) << far.err;
    EXPECT_EQ(far.out, std::string(kPortOk) + kAddressOk + kTimePortFree +
                           "warning: the instrument's address 10.1.1.101 is outside 10.1.1.100/32, the station "
                           "address's prefix on lab0: the lab reaches it there, but nothing else on this computer "
                           "does; give lab0 10.1.1.100/24\n" +
                           kBroadcastOk + kClockOk + kOfOne);
}

// --wait-for-address: silent when the address is there within 2 s, two
// lines when it has to wait longer, whether the address comes or the time
// given runs out.
TEST(WaitForAddress, WaitsQuietlyForTheStationAddress) {
    const std::string waiting =
        "station: waiting for 10.1.1.100 to be an address of this computer (on the interface on the instrument's "
        "network, once the instrument is on)\n";
    struct Case {
        const char* what;
        std::vector<fake::AddressMove> moves;
        Words args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"there at once", {}, {"--wait-for-address"}, 0, ""},
        {"there at once, with a time", {}, {"--wait-for-address", "--seconds", "5"}, 0, ""},
        {"comes after 30 s", {{0, 0}, {30000, fake::kStationIfindex}}, {"--wait-for-address"}, 0,
         waiting + "station: 10.1.1.100 is on lab0 now\n"},
        {"comes on another card", {{0, 0}, {3000, fake::kNewIfindex}}, {"--wait-for-address", "--seconds=5"}, 0,
         waiting + "station: 10.1.1.100 is on lab1 now\n"},
        {"comes within 2 s: not a word", {{0, 0}, {1800, fake::kStationIfindex}}, {"--wait-for-address"}, 0, ""},
        {"does not come in time", {{0, 0}}, {"--wait-for-address", "--seconds", "3"}, 1,
         waiting + "station: 10.1.1.100 is not an address of this computer after 3 s\n"},
        {"does not come in 1 s: only the end is told", {{0, 0}}, {"--wait-for-address", "--seconds", "1"}, 1,
         "station: 10.1.1.100 is not an address of this computer after 1 s\n"},
        {"another device holds it, then lets go", {{0, 0, fake::kStationIfindex}, {4000, fake::kStationIfindex}},
         {"--wait-for-address"}, 0,
         "station: 10.1.1.100 is held by another device on the network too: the system found it duplicated on lab0 "
         "and will not use it; take that device off the address, or give this station another one\n" +
             waiting + "station: 10.1.1.100 is on lab0 now\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run;
        for (const fake::AddressMove& m : c.moves) {
            if (m.duplicate_on != 0)
                fake::duplicate_address(run.net(), m.at_ms, m.duplicate_on);
            else
                fake::move_address(run.net(), m.at_ms, m.ifindex);
        }
        const Outcome o = run_main(&run, c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(run.net()->calls[fake::kSocket], 0);  // it looks, and opens nothing
    }
    // The station address it waits for is the one the options give.
    FakeRun other;
    other.net()->station_addr = net::inet_addr("192.168.7.1");
    EXPECT_EQ(run_main(&other, {"--wait-for-address", "--station-address", "192.168.7.1", "--seconds", "1"}).out, "");
}

// A lab told that its network is isolated on purpose says so in its
// status, which then counts its unsynchronised clock as no fault.
TEST(Instruments, AnIsolatedNetworkIsSaidInTheStatus) {
    TableFile good(kTwo);
    const std::string status = good.path + ".json";
    for (const bool isolated : {false, true}) {
        SCOPED_TRACE(isolated);
        FakeRun run;
        run.net()->stop_at_ms = 1500;
        fake::set_wall_clock(run.net(), kWallAtStartUs);
        Words words{"--instruments", good.path, "--status-file", status};
        if (isolated) words.push_back("--isolated-network");
        const Outcome o = run_main(&run, words);
        EXPECT_EQ(o.status, 0) << o.err;
        std::FILE* f = std::fopen(status.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char text[8192] = "";
        text[std::fread(text, 1, sizeof text - 1, f)] = '\0';
        std::fclose(f);
        EXPECT_NE(std::strstr(text, isolated ? "\"isolated_network\": true" : "\"isolated_network\": false"), nullptr)
            << text;
    }
    std::remove(status.c_str());
    std::remove((good.path + ".html").c_str());
}

TEST(Instruments, TheToolServesTheTableUntilAStop) {
    TableFile good(kTwo);
    FakeRun run;
    run.net()->stop_at_ms = 5000;
    fake::set_wall_clock(run.net(), kWallAtStartUs);
    Bytes request = instrument_request();
    fake::add_arrival(run.net(), request.data(), static_cast<int>(request.size()), "0.0.0.0", 68, 100,
                      fake::kStationIfindex);
    const Outcome o = run_main(&run, {"--instruments", good.path});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "station: serving 2 instruments from " + good.path +
                         " as 10.1.1.100 on lab0\n"
                         "station: this computer's clock is synchronised (maximum error 1.0 ms): the instruments are "
                         "given its time\n"
                         "reply sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 1 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "time message 2 of 3 sent to instr1 00:01:E6:02:E4:51 10.1.1.101\n"
                         "station: stopping with time messages still due to 1 instrument, not sent: instr1 "
                         "00:01:E6:02:E4:51 10.1.1.101 (3 of 3)\n"
                         "station: stopped\n");
    ASSERT_GE(run.net()->sent_count, 1);
    std::uint8_t reply[bootp::kReplySize];
    bootp::layout_reply(in_listen_buffer(request).data(), kBuiltinOffer, reply);
    EXPECT_EQ(Bytes(run.net()->sent[0].bytes, run.net()->sent[0].bytes + 300), Bytes(reply, reply + 300));
}

}  // namespace

namespace {

// ---- --discover: who asks, named once each, and nothing sent.

TEST(Discover, ItsOptionsAreCheckedLikeTheOthers) {
    const UsageCase cases[] = {
        {{"--seconds", "5"}, std::string("station: --seconds without --discover or --wait-for-address: expected it only with one of "
                     "them") + kSeeHelp},
        {{"--wait-for-address", "--check"},
         std::string("station: --wait-for-address and --check given together: ") + kOneRequest + kSeeHelp},
        {{"--wait-for-address", "--seconds", "0"},
         std::string("station: --seconds \"0\": expected a whole number of seconds from 1 to 86400") + kSeeHelp},
        {{"--discover", "--seconds", "0"},
         std::string("station: --seconds \"0\": expected a whole number of seconds from 1 to 86400") + kSeeHelp},
        {{"--discover", "--seconds=90000"},
         std::string("station: --seconds \"90000\": expected a whole number of seconds from 1 to 86400") + kSeeHelp},
        {{"--discover", "--seconds", "5s"},
         std::string("station: --seconds \"5s\": expected a whole number of seconds from 1 to 86400") + kSeeHelp},
        {{"--discover", "--instrument-mac", "00:01:E6:02:E4:52"},
         std::string("station: --instrument-mac with --discover: expected --station-address and --seconds only") +
             kSeeHelp},
        {{"--discover", "--check"},
         std::string("station: --discover and --check given together: ") + kOneRequest + kSeeHelp},
    };
    expect_usage_errors(cases);
}

TEST(Discover, NamesEachHardwareAddressOnceAndSendsNothing) {
    FakeRun run;
    auto add = [&run](const Bytes& datagram, const char* from, std::int64_t at, int ifindex) {
        fake::add_arrival(run.net(), datagram.data(), static_cast<int>(datagram.size()), from, 68, at, ifindex);
    };
    Bytes dhcp = instrument_request();
    const Bytes mac = {0x00, 0x30, 0xD3, 0x1A, 0x2B, 0x3C};
    std::copy(mac.begin(), mac.end(), dhcp.begin() + bootp::kChaddr);
    const Bytes options = {53, 1, 1, 60, 4, 'a', 'c', 'm', 'e', 12, 3, 'p', 'c', '\n', 255};
    std::copy(options.begin(), options.end(), dhcp.begin() + bootp::kOptions);
    Bytes renewing = instrument_request();
    renewing[bootp::kChaddr + 5] = 0x99;
    add(instrument_request(), "0.0.0.0", 100, fake::kStationIfindex);
    add(instrument_request(), "0.0.0.0", 200, fake::kStationIfindex);  // again: not named again
    add(dhcp, "0.0.0.0", 300, fake::kOtherIfindex);
    const Bytes garbage = {1, 2, 3};
    add(garbage, "10.1.1.9", 400, fake::kStationIfindex);
    add(renewing, "10.1.1.50", 500, fake::kStationIfindex);

    const Outcome o = run_main(&run, {"--discover", "--seconds", "10"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "station: listening on port 67 for 10 s, sending nothing\n"
              "00:01:E6:02:E4:51 BOOTP on lab0, no address yet; table line: 00:01:E6:02:E4:51 10.1.1.1 inst01\n"
              "00:30:D3:1A:2B:3C DHCP on site0, vendor class \"acme\", host name \"pc\\n\", no address yet; table line: "
              "00:30:D3:1A:2B:3C 10.1.1.2 inst02\n"
              "00:01:E6:02:E4:99 BOOTP on lab0, holds 10.1.1.50; table line: 00:01:E6:02:E4:99 10.1.1.3 inst03\n"
              "station: 3 hardware addresses asked in 10 s; 1 other datagram passed over\n");
    EXPECT_EQ(run.net()->sent_count, 0);
}

// Nothing asked: the last line says what most often stops the request.
TEST(Discover, NothingAskedSaysWhatToLookAt) {
    FakeRun run;
    const Outcome o = run_main(&run, {"--discover", "--seconds", "5"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "station: listening on port 67 for 5 s, sending nothing\n"
              "station: 0 hardware addresses asked in 5 s; 0 other datagrams passed over: no request reached this "
              "computer; check that the firewall lets UDP port 67 in (nftables, ufw or firewalld), that the "
              "instrument is cabled to this computer's card on its network, and that it is set to BOOTP or DHCP; "
              "then power it off and on while listening\n");
}

// --status and --status-file: where each may go, and what each refuses.
TEST(Status, ItsOptionsAreCheckedLikeTheOthers) {
    const UsageCase cases[] = {
        {{"--status-file", "lab.json"},
         std::string("station: --status-file without --instruments, --lab-of-one or --status: expected it only with one "
                     "of them") +
             kSeeHelp},
        {{"--status", "--status-file", "lab.html"},
         std::string("station: --status-file \"lab.html\": expected a file for the lab's status, not one named .html "
                     "(its page is written beside it, as FILE.html)") + kSeeHelp},
        {{"--status", "--status-file="},
         std::string("station: --status-file \"\": expected a file for the lab's status, not one named .html (its "
                     "page is written beside it, as FILE.html)") + kSeeHelp},
        {{"--status", "--instrument-mac", "00:01:E6:02:E4:52"},
         std::string("station: --instrument-mac with --status: expected --status-file only") + kSeeHelp},
        {{"--status", "--check"}, std::string("station: --status and --check given together: ") + kOneRequest + kSeeHelp},
        {{"--status", "--status"}, std::string("station: --status given twice: expected it at most once") + kSeeHelp},
        {{"--status", "--status-file", "a.json", "--status-file", "b.json"},
         std::string("station: --status-file given twice: expected it at most once") + kSeeHelp},
        {{"--status", "--status-file"},
         std::string("station: --status-file needs a value: expected a file for the lab's status (JSON; its page is "
                     "written beside it)") + kSeeHelp},
    };
    expect_usage_errors(cases);
}

// A status file for --status to read: `running` and `pid` as given, the
// station on `interface`, its clock synchronised or not, instr1 in `state`.
std::string status_file(bool running, long pid, const char* interface, const char* clock, const char* state) {
    char path[] = "/tmp/station-status-XXXXXX";
    close(mkstemp(path));
    std::FILE* f = std::fopen(path, "w");
    std::fprintf(f,
                 "{\"written\": \"2026-12-14T03:41:00Z\", \"running\": %s, \"pid\": %ld,\n"
                 " \"station\": {\"version\": \"1.0.0\", \"started\": \"2026-12-14T03:40:00Z\", \"address\": "
                 "\"10.1.1.100\", \"interface\": %s, \"clock_synchronised\": %s, \"table\": \"/etc/station/"
                 "instruments\", \"table_read\": \"2026-12-14T03:40:00Z\", \"strangers_last_hour\": 0, "
                 "\"passed_over_last_hour\": 0},\n"
                 " \"instruments\": [{\"name\": \"instr1\", \"mac\": \"00:01:E6:02:E4:51\", \"address\": "
                 "\"10.1.1.101\", \"state\": \"%s\", \"last_asked\": \"2026-12-14T03:40:30Z\", \"asked_by\": "
                 "\"BOOTP\", \"time_messages_sent\": 3, \"last_time_message\": \"2026-12-14T03:40:36Z\", "
                 "\"other_mac\": null, \"problem\": null}],\n \"log\": []}\n",
                 running ? "true" : "false", pid, interface, clock, state);
    std::fclose(f);
    return path;
}

// A process that has ended: a child, waited for.
long ended_pid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// --status: the first line sums it up, and the exit says whether all is
// well; a lab that is not running is said, with why. It opens no socket.
TEST(Status, SaysAllWellOrWhatNeedsAttentionOrThatNoLabRuns) {
    const std::string instrument_line =
        "instr1 00:01:E6:02:E4:51 10.1.1.101: served by BOOTP, asked 2026-12-14 03:40:30 UTC by BOOTP, 3 of 3 time "
        "messages (the last carried 2026-12-14 03:40:36 UTC)\n";
    const long self = static_cast<long>(getpid()), gone = ended_pid();
    const struct {
        const char* what;
        bool running;
        long pid;
        const char* interface;
        const char* clock;
        const char* state;
        int status;
        std::string first;  // the first line, with FILE for the file's name
    } cases[] = {
        {"all well", true, self, "\"eth1\"", "true", "served_bootp", 0,
         "all well: 1 of 1 served, 1 with their clock set; station 10.1.1.100 on eth1, this computer's clock "
         "synchronised"},
        {"an address in use", true, self, "\"eth1\"", "true", "address_in_use", 1,
         "needs attention: 1 address in use"},
        {"the station address on no card", true, self, "null", "true", "served_bootp", 1,
         "needs attention: the station address 10.1.1.100 on no card"},
        {"the clock not synchronised", true, self, "\"eth1\"", "false", "served_bootp", 1,
         "needs attention: this computer's clock not synchronised"},
        {"the lab stopped", false, self, "\"eth1\"", "true", "served_bootp", 1,
         "station: no lab is running: the lab that wrote FILE stopped at 2026-12-14 03:41:00 UTC; as it left things:"},
        {"its process gone", true, gone, "\"eth1\"", "true", "served_bootp", 1,
         "station: no lab is running: process " + std::to_string(gone) +
             ", which wrote FILE last at 2026-12-14 03:41:00 UTC, has ended; as it left things:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = status_file(c.running, c.pid, c.interface, c.clock, c.state);
        FakeRun run;
        const Outcome o = run_main(&run, {"--status", "--status-file", path.c_str()});
        EXPECT_EQ(o.status, c.status);
        std::string first = c.first;
        const std::size_t at = first.find("FILE");
        if (at != std::string::npos) first.replace(at, 4, path);
        EXPECT_EQ(o.out.substr(0, o.out.find('\n')), first);
        if (std::string(c.state) == "served_bootp") EXPECT_NE(o.out.find(instrument_line), std::string::npos) << o.out;
        else EXPECT_NE(o.out.find("instr1 00:01:E6:02:E4:51 10.1.1.101: ADDRESS IN USE, asked"), std::string::npos) << o.out;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(calls_made(run.net()), 0);
        std::remove(path.c_str());
    }

    FakeRun run;
    const Outcome o = run_main(&run, {"--status", "--status-file", "/nonexistent/status.json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              "station: no lab is running: /nonexistent/status.json does not exist (a lab writes it while it runs: the "
              "service, or --instruments with --status-file)\n");

    const std::string bad = status_file(true, self, "\"eth1\"", "true", "served_bootp");
    std::FILE* f = std::fopen(bad.c_str(), "w");
    std::fputs("{\"station\": ", f);
    std::fclose(f);
    FakeRun cut;
    const Outcome c = run_main(&cut, {"--status", "--status-file", bad.c_str()});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "station: " + bad + " is not a lab's status: the text ends where a value was expected\n");
    std::remove(bad.c_str());
}

}  // namespace
