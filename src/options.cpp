// Each option names one value of the station configuration; a value is
// checked under the same rules as a build's (config_rules.h) and written
// into the run's configuration only once every argument has passed.
#include "options.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_rules.h"
#include "escape.h"
#include "lab/table.h"
#include "station.h"

const char* instruments_path;
lab::Table instruments;
int mode_seconds;

namespace {

enum Value { kStationAddress, kInstrumentAddress, kInstrumentMac, kInstrumentName, kValues };
constexpr int kAddresses = 2;  // the first two values

constexpr const char* kValueOption[kValues] = {"--station-address", "--instrument-address", "--instrument-mac",
                                               "--instrument-name"};
constexpr const char* kValueExpected[kValues] = {
    "expected this computer's IPv4 address on the instrument's network, such as 10.1.1.100",
    "expected the IPv4 address the instrument is given, such as 10.1.1.101",
    "expected the instrument's hardware address, such as 00:01:E6:02:E4:51",
    "expected the instrument's host name, six printable ASCII characters",
};

// --instruments takes a file rather than a value of the configuration, and
// --seconds how long --discover listens or --wait-for-address waits.
constexpr char kInstruments[] = "--instruments";
constexpr char kSecondsOption[] = "--seconds";
constexpr int kTable = kValues + 1;
constexpr int kSeconds = kValues + 2;

const char* option_name(int v) { return v == kTable ? kInstruments : v == kSeconds ? kSecondsOption : kValueOption[v]; }
const char* value_expected(int v) {
    if (v == kTable) return "expected a file with one instrument a line: MAC ADDRESS NAME";
    if (v == kSeconds) return "expected a whole number of seconds from 1 to 86400";
    return kValueExpected[v];
}

// An option as given, kept until every argument has been read.
struct Given {
    const char* text;  // nullptr when the option was not given
    std::size_t len;   // without trailing blanks
};

// One line on the error stream: what is wrong, and where the usage is.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
Mode usage_error(const char* format, ...) {
    std::fputs("station: ", stderr);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs(" (station --help shows the usage)\n", stderr);
    return Mode::kUsageError;
}

// One line about a text the user gave: `what` "TEXT": `reason`.
Mode refuse_text(const char* what, const char* text, std::size_t len, const char* reason) {
    std::fprintf(stderr, "station: %s \"", what);
    write_escaped(stderr, text, len);
    std::fprintf(stderr, "\": %s (station --help shows the usage)\n", reason);
    return Mode::kUsageError;
}

bool refuse_value(Value v, const char* text, std::size_t len, const char* reason) {
    refuse_text(kValueOption[v], text, len, reason);
    return false;
}

void print_mac(std::FILE* out, const std::uint8_t* bytes) {
    char text[rules::kMacTextSize];
    rules::format_mac(bytes, text);
    std::fputs(text, out);
}

void print_usage() {
    std::printf(
        "Usage: station [OPTION]...\n"
        "Brings one lab instrument onto its network and sets its clock: waits on UDP\n"
        "port 67 for the instrument's BOOTP request, answers with its address, host\n"
        "name and options, sends it this computer's time three times, prints\n"
        "-----DONE!----- and exits. One run serves one request.\n"
        "\n"
        "The station configuration, built in; an option overrides it for this run:\n"
        "  --station-address A     this computer's address on the instrument's network\n"
        "                          (built in: %s)\n"
        "  --instrument-address A  the address the instrument is given, in the same /24\n"
        "                          (built in: %s)\n"
        "  --instrument-mac M      the instrument's hardware address, \":\" or \"-\"\n"
        "                          between all the bytes (built in: ",
        builtin_my_IP, builtin_agilent_IP);
    print_mac(stdout, builtin_mac);
    std::printf(
        ")\n"
        "  --instrument-name N     the host name handed to the instrument, exactly six\n"
        "                          printable ASCII characters (built in: %s)\n"
        "\n"
        "A lab: every instrument of a table, at once, until stopped:\n"
        "  --instruments FILE      serves the instruments of FILE, one a line:\n"
        "                          MAC ADDRESS NAME (with --station-address only)\n"
        "  --discover [--seconds N]\n"
        "                          names each hardware address that asks on port 67,\n"
        "                          with a line for the table, for N seconds or until\n"
        "                          stopped; sends nothing\n"
        "\n"
        "Other options:\n"
        "  --check                 checks what a run needs and sends nothing: port 67\n"
        "                          free and allowed, the station address on this\n"
        "                          computer, the broadcast option\n"
        "  --wait-for-address [--seconds N]\n"
        "                          waits until the station address is on an\n"
        "                          interface of this computer, for N seconds at most\n"
        "                          (status 1 then) or until it is; sends nothing\n"
        "  -h, --help              shows this help and exits\n"
        "  --version               shows the version and the built-in configuration\n"
        "\n"
        "At most one of --check, --discover, --help, --version and\n"
        "--wait-for-address. A value that begins with -- goes as --option=VALUE.\n"
#ifdef _WIN32
        "\n"
        "The Windows service, as administrator:\n"
        "  --install-service [the options above]\n"
        "                          installs or updates the service \"station\", which\n"
        "                          serves every power-on with those options, kept in\n"
        "                          its registry key, and logs each run to\n"
        "                          %%ProgramData%%\\station\\station.log; with\n"
        "                          --instruments FILE, serves the table, copied to\n"
        "                          %%ProgramData%%\\station\\instruments.txt;\n"
        "                          --start=auto|manual|disabled sets its start\n"
        "                          type (installed again, it keeps the one it has)\n"
        "  --install-service --check [the options above]\n"
        "                          checks the options as an install would take\n"
        "                          them, and changes nothing\n"
        "  --uninstall-service     stops and removes it; the log stays\n"
#endif
        "\n"
        "Exit status: 0 after a complete run or check, 1 after a failure, 2 for a bad\n"
        "option.\n",
        builtin_name);
}

void print_version() {
    std::printf("station %s\nbuilt-in configuration:\n", station_version);
    std::printf("  station address     %s\n", builtin_my_IP);
    std::printf("  instrument address  %s\n", builtin_agilent_IP);
    std::printf("  instrument MAC      ");
    print_mac(stdout, builtin_mac);
    std::printf("\n  instrument name     %s\n", builtin_name);
}

// The value an option gives, or the built-in one.
const char* effective(const Given& g, const char* builtin, std::size_t* len) {
    if (g.text == nullptr) {
        *len = std::strlen(builtin);
        return builtin;
    }
    *len = g.len;
    return g.text;
}

// Checks the given values in the order a build checks its own, and writes
// them into the run's configuration once all have passed. For a lab the
// table's addresses, not the built-in one, are paired with the station's.
bool apply(const Given (&given)[kValues], bool lab) {
    const char* text[kValues];
    std::size_t len[kValues];
    text[kStationAddress] = effective(given[kStationAddress], builtin_my_IP, &len[kStationAddress]);
    text[kInstrumentAddress] = effective(given[kInstrumentAddress], builtin_agilent_IP, &len[kInstrumentAddress]);

    std::uint8_t octets[kAddresses][4];
    for (int v = 0; v < kAddresses; ++v) {
        if (const char* reason = rules::parse_ipv4(text[v], len[v], octets[v]))
            return refuse_value(Value(v), text[v], len[v], reason);
    }
    for (int v = 0; v < kAddresses; ++v) {
        if (const char* reason = rules::check_host_address(octets[v]))
            return refuse_value(Value(v), text[v], len[v], reason);
    }
    // The pair names the instrument's address, unless only the station's was given.
    const Value named = given[kInstrumentAddress].text == nullptr && given[kStationAddress].text != nullptr
                            ? kStationAddress
                            : kInstrumentAddress;
    char pair_reason[256];
    if (const char* reason = lab ? nullptr : rules::check_address_pair(octets[kStationAddress], octets[kInstrumentAddress],
                                                       named == kStationAddress, pair_reason, sizeof pair_reason))
        return refuse_value(named, text[named], len[named], reason);

    std::uint8_t hardware[6];
    std::memcpy(hardware, builtin_mac, sizeof hardware);
    if (const Given& g = given[kInstrumentMac]; g.text != nullptr) {
        if (const char* reason = rules::parse_mac(g.text, g.len, hardware))
            return refuse_value(kInstrumentMac, g.text, g.len, reason);
    }
    if (const Given& g = given[kInstrumentName]; g.text != nullptr) {
        if (const char* reason = rules::check_name(g.text, g.len))
            return refuse_value(kInstrumentName, g.text, g.len, reason);
    }

    // All good: the run's configuration. Lengths are known to fit.
    for (int v = 0; v < kAddresses; ++v) {
        char* into = v == kStationAddress ? my_IP : agilent_IP;
        std::memcpy(into, text[v], len[v]);
        into[len[v]] = '\0';
    }
    std::memcpy(mac, hardware, sizeof mac);
    if (given[kInstrumentName].text != nullptr) {
        std::memcpy(name, given[kInstrumentName].text, kNameLen);
        name[kNameLen] = '\0';
    }
    return true;
}

}  // namespace

Mode take_options(int argc, char** argv) {
    Given given[kValues] = {};
    const char* table = nullptr;    // --instruments
    const char* seconds = nullptr;  // --seconds
    bool check = false, help = false, version = false, discover = false, wait = false;
    const char* request = nullptr;  // the one of --check, --help and --version given, as typed

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool* flag = nullptr;
        if (std::strcmp(arg, "--check") == 0) flag = &check;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) flag = &help;
        if (std::strcmp(arg, "--version") == 0) flag = &version;
        if (std::strcmp(arg, "--discover") == 0) flag = &discover;
        if (std::strcmp(arg, "--wait-for-address") == 0) flag = &wait;
        if (flag != nullptr) {
            if (*flag) return usage_error("%s given twice: expected it at most once", arg);
            // Each asks for something else: which one was meant is the user's to say.
            if (request != nullptr)
                return usage_error(
                    "%s and %s given together: expected at most one of --check, --discover, --help, --version and "
                    "--wait-for-address",
                    request, arg);
            *flag = true;
            request = arg;
            continue;
        }

        // --option VALUE, or --option=VALUE.
        int v = 0;
        std::size_t option_len = 0;
        for (; v < kValues; ++v) {
            option_len = std::strlen(kValueOption[v]);
            if (std::strncmp(arg, kValueOption[v], option_len) == 0 &&
                (arg[option_len] == '\0' || arg[option_len] == '='))
                break;
        }
        for (int extra = kTable; v == kValues && extra <= kSeconds; ++extra) {
            const std::size_t len = std::strlen(option_name(extra));
            if (std::strncmp(arg, option_name(extra), len) == 0 && (arg[len] == '\0' || arg[len] == '=')) {
                v = extra;
                option_len = len;
            }
        }
        if (v == kValues)
            return refuse_text(arg[0] == '-' ? "unknown option" : "unexpected argument", arg, std::strlen(arg),
                               "expected --station-address, --instrument-address, --instrument-mac, "
                               "--instrument-name, --instruments, --check, --discover, --wait-for-address, --seconds, "
                               "--help or --version");
        const char* value = nullptr;
        if (arg[option_len] == '=') {
            value = arg + option_len + 1;
        } else if (i + 1 == argc) {
            return usage_error("%s needs a value: %s", option_name(v), value_expected(v));
        } else if (std::strncmp(argv[i + 1], "--", 2) == 0) {
            // The next option, not a value: one was left out. (--option=VALUE
            // takes a value that begins with --.)
            char before[64];  // the longest option name and these words
            std::snprintf(before, sizeof before, "%s needs a value before", option_name(v));
            return refuse_text(before, argv[i + 1], std::strlen(argv[i + 1]), value_expected(v));
        } else {
            value = argv[++i];
        }
        const char** slot = v == kSeconds ? &seconds : v == kTable ? &table : &given[v].text;
        if (*slot != nullptr) return usage_error("%s given twice: expected it at most once", option_name(v));
        *slot = value;
        if (v < kValues) given[v].len = rules::trimmed_length(value);
    }
    if (seconds != nullptr && !discover && !wait)
        return usage_error("%s without --discover or --wait-for-address: expected it only with one of them",
                           kSecondsOption);
    if (seconds != nullptr) {
        // A whole number of seconds, up to a day.
        char* end = nullptr;
        const long n = std::strtol(seconds, &end, 10);
        if (seconds[0] < '1' || seconds[0] > '9' || *end != '\0' || n > 86400)
            return refuse_text(kSecondsOption, seconds, std::strlen(seconds), value_expected(kSeconds));
        mode_seconds = static_cast<int>(n);
    }
    if (discover) {
        for (int v = kInstrumentAddress; v < kValues; ++v)
            if (given[v].text != nullptr)
                return usage_error("%s with --discover: expected --station-address and --seconds only",
                                   kValueOption[v]);
        if (table != nullptr)
            return usage_error("%s with --discover: expected --station-address and --seconds only", kInstruments);
    }
    // The table names each instrument's values: an option for one would be
    // for no instrument in particular.
    for (int v = kInstrumentAddress; table != nullptr && v < kValues; ++v)
        if (given[v].text != nullptr)
            return usage_error("%s with %s: expected the instruments' values in the table only", kValueOption[v],
                               kInstruments);

    if (!apply(given, table != nullptr)) return Mode::kUsageError;
    if (table != nullptr && !help && !version) {
        // Refused whole, before any socket exists.
        std::uint8_t station[4];
        rules::parse_ipv4(my_IP, std::strlen(my_IP), station);
        lab::Refusal refusal;
        if (!lab::read_table(table, station, &instruments, &refusal)) {
            static char why[lab::kRefusalLineSize];
            lab::refusal_line(table, refusal, why);
            std::fprintf(stderr, "station: %s\n", why);
            return Mode::kUsageError;
        }
        instruments_path = table;
    }
    if (help) {
        print_usage();
        return Mode::kShown;
    }
    if (version) {
        print_version();
        return Mode::kShown;
    }
    if (check) return Mode::kCheck;
    if (wait) return Mode::kWaitForAddress;
    if (discover) return Mode::kDiscover;
    return table != nullptr ? Mode::kLab : Mode::kServe;
}
