// Each option names one value of the station configuration; a value is
// checked under the same rules as a build's (config_rules.h) and written
// into the run's configuration only once every argument has passed.
#include "options.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_rules.h"
#include "config_values.h"
#include "escape.h"
#include "status/status_file.h"
#include "table/table.h"
#include "station.h"

const char* instruments_path;
lab::Table instruments;
int mode_seconds;
const char* status_path;
const char* metrics_path;
bool time_only_when_synchronised;
bool isolated_network;
bool lab_of_one;

namespace {

using config::kRows;
using config::kValueCount;
using config::Value;

// --seconds and --status-file are the modes', not values of the
// configuration: how long --discover listens or --wait-for-address waits,
// and where a lab writes its status and --status reads it.
constexpr char kSecondsOption[] = "--seconds";
constexpr char kStatusFileOption[] = "--status-file";
// A lab's flag: its time answers only while this computer's clock is synchronised.
constexpr char kTimeOnlyOption[] = "--time-only-when-synchronised";
constexpr char kIsolatedOption[] = "--isolated-network";
// The one instrument of the values served as a lab.
constexpr char kLabOfOneOption[] = "--lab-of-one";
// Where a lab writes its metrics, for monitoring.
constexpr char kMetricsFileOption[] = "--metrics-file";
constexpr int kSeconds = kValueCount;
constexpr int kStatusFile = kValueCount + 1;
constexpr int kMetricsFile = kValueCount + 2;

const char* option_name(int v) {
    return v == kSeconds      ? kSecondsOption
           : v == kStatusFile ? kStatusFileOption
           : v == kMetricsFile ? kMetricsFileOption
                               : kRows[v].option;
}
const char* value_expected(int v) {
    if (v == kSeconds) return "expected a whole number of seconds from 1 to 86400";
    if (v == kStatusFile) return "expected a file for the lab's status (JSON; its page is written beside it)";
    if (v == kMetricsFile) return "expected a file for the lab's metrics (the Prometheus text format), such as station.prom";
    return kRows[v].expected;
}

// "expected" and every option: the values' in the table's order, then the others.
const char* every_option() {
    static char text[320];
    std::size_t at = 0;
    at += static_cast<std::size_t>(std::snprintf(text, sizeof text, "expected"));
    for (const config::Row& row : kRows)
        at += static_cast<std::size_t>(std::snprintf(text + at, sizeof text - at, " %s,", row.option));
    std::snprintf(text + at, sizeof text - at,
                  " %s, --check, --discover, --wait-for-address, %s, --status, %s, %s, %s, %s, --help or --version",
                  kLabOfOneOption, kSecondsOption, kStatusFileOption, kMetricsFileOption, kTimeOnlyOption,
                  kIsolatedOption);
    return text;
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

bool refuse_value(int v, const char* text, std::size_t len, const char* reason) {
    refuse_text(kRows[v].option, text, len, reason);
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
        "                          MAC ADDRESS NAME; beside it only --station-address\n"
        "                          and a lab's options below\n"
        "  --discover [--seconds N]\n"
        "                          names each hardware address that asks on port 67,\n"
        "                          with a line for the table, for N seconds or until\n"
        "                          stopped; sends nothing\n"
        "  --status-file FILE      with a lab: writes the lab's status to FILE\n"
        "                          (JSON) and its page to FILE.html, as it changes;\n"
        "                          with --status: reads FILE\n"
        "  --metrics-file FILE     with a lab: writes its metrics to FILE, in the\n"
        "                          Prometheus text format, as its status changes\n"
        "  --lab-of-one            serves the one instrument of the values above as a\n"
        "                          lab does, until stopped: each power-on, its time\n"
        "                          requests, a status with --status-file\n"
        "  --time-only-when-synchronised\n"
        "                          with a lab: answers the instruments' time\n"
        "                          requests only while this computer's clock is\n"
        "                          synchronised, and says nothing otherwise (without\n"
        "                          it, the lab answers as its network's own clock)\n"
        "  --isolated-network      with a lab: its network is isolated on purpose, with\n"
        "                          no time server to reach: this computer's clock not\n"
        "                          synchronised is no fault in its status\n"
        "  --status                shows the running lab's status: a first line that\n"
        "                          sums it up, then the station and each instrument\n"
        "                          (from %s)\n"
        "\n"
        "Other options:\n"
        "  --check                 checks what a run needs and sends nothing: port 67\n"
        "                          free and allowed, the station address on this\n"
        "                          computer, the broadcast option; with a lab\n"
        "                          (--instruments, --lab-of-one), as the lab needs:\n"
        "                          its table and port 123 too\n"
        "  --wait-for-address [--seconds N]\n"
        "                          waits until the station address is on an\n"
        "                          interface of this computer, for N seconds at most\n"
        "                          (status 1 then) or until it is; sends nothing\n"
        "  -h, --help              shows this help and exits\n"
        "  --version               shows the version and the built-in configuration\n"
        "\n"
        "At most one of --check, --discover, --help, --status, --version and\n"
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
        "                          type (installed again, it keeps the one it has);\n"
        "                          --isolated-network is kept with the options\n"
        "  --install-service --check [the options above]\n"
        "                          checks the options as an install would take\n"
        "                          them, and changes nothing\n"
        "  --uninstall-service     stops and removes it; the log stays\n"
#endif
        "\n"
        "Exit status:\n"
        "  a run                   0 after the reply and its three time messages, 1\n"
        "                          after a failure, which the last line names\n"
        "  --instruments FILE      0 once stopped, 1 when it cannot start serving\n"
        "  --discover              0 at its end or a stop, 1 when it cannot listen\n"
        "  --check                 0 when every check passes (a warning passes), 1\n"
        "                          otherwise\n"
        "  --wait-for-address      0 once the address is there, 1 after N seconds\n"
        "                          without it\n"
        "  --status                0 when all is well, 1 when something needs\n"
        "                          attention or no lab is running\n"
#ifdef _WIN32
        "  --install-service       0 installed and running (or disabled, as asked), 1\n"
        "                          after a failure, 3 installed with its options but\n"
        "                          not started\n"
        "  --uninstall-service     0 removed, or none there, 1 after a failure\n"
#endif
        "  every mode              2 for a bad option or table, with nothing done;\n"
        "                          -h, --help and --version 0\n",
        builtin_name, lab::kDefaultStatusShown);
}

void print_version() {
    std::printf("station %s\nbuilt-in configuration:\n", station_version);
    const StationValues builtin = builtin_values();
    for (const config::Row& row : kRows) {
        if (row.shown == nullptr) continue;
        char text[kValueTextSize];
        value_text(builtin, row.value, text);
        std::printf("  %-20s%s\n", row.shown, text);
    }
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

// Checks the given values in the order a build checks its own, and makes
// them the run's configuration once all have passed. For a lab the table's
// addresses, not the built-in one, are paired with the station's.
bool apply(const Given (&given)[kValueCount], bool lab) {
    const StationValues builtin = builtin_values();
    StationValues values = builtin;
    char builtin_text[kValueCount][kValueTextSize];
    const char* text[kValueCount];
    std::size_t len[kValueCount];
    for (int v = 0; v < kValueCount; ++v) {
        value_text(builtin, Value(v), builtin_text[v]);
        text[v] = effective(given[v], builtin_text[v], &len[v]);
    }

    // Every address is read before any is judged: a malformed one is named first.
    std::uint8_t octets[kValueCount][4] = {};
    for (int v = 0; v < kValueCount; ++v) {
        if (kRows[v].rule != config::Rule::kAddress) continue;
        if (const char* reason = rules::parse_ipv4(text[v], len[v], octets[v]))
            return refuse_value(v, text[v], len[v], reason);
    }
    for (int v = 0; v < kValueCount; ++v) {
        if (kRows[v].rule != config::Rule::kAddress) continue;
        if (const char* reason = rules::check_host_address(octets[v])) return refuse_value(v, text[v], len[v], reason);
    }
    // The pair names the instrument's address, unless only the station's was given.
    const Value named = given[config::kInstrumentAddress].text == nullptr && given[config::kStationAddress].text != nullptr
                            ? config::kStationAddress
                            : config::kInstrumentAddress;
    char pair_reason[256];
    if (const char* reason = lab ? nullptr
                                 : rules::check_address_pair(octets[config::kStationAddress],
                                                             octets[config::kInstrumentAddress],
                                                             named == config::kStationAddress, pair_reason,
                                                             sizeof pair_reason))
        return refuse_value(named, text[named], len[named], reason);

    for (int v = 0; v < kValueCount; ++v) {
        const char* reason = nullptr;
        switch (kRows[v].rule) {
            case config::Rule::kMac: reason = rules::parse_mac(text[v], len[v], values.instrument_mac); break;
            case config::Rule::kName: reason = rules::check_name(text[v], len[v]); break;
            case config::Rule::kAddress:  // checked above
            case config::Rule::kTable:    // read by the caller
                break;
        }
        if (reason != nullptr) return refuse_value(v, text[v], len[v], reason);
    }

    // All good. Lengths are known to fit.
    std::snprintf(values.station_address, sizeof values.station_address, "%.*s",
                  static_cast<int>(len[config::kStationAddress]), text[config::kStationAddress]);
    std::snprintf(values.instrument_address, sizeof values.instrument_address, "%.*s",
                  static_cast<int>(len[config::kInstrumentAddress]), text[config::kInstrumentAddress]);
    std::snprintf(values.instrument_name, sizeof values.instrument_name, "%.*s",
                  static_cast<int>(len[config::kInstrumentName]), text[config::kInstrumentName]);
    set_station_values(values);
    return true;
}

}  // namespace

Mode take_options(int argc, char** argv) {
    Given given[kValueCount] = {};
    const char* seconds = nullptr;      // --seconds
    const char* status_file = nullptr;  // --status-file
    const char* metrics_file = nullptr; // --metrics-file
    bool check = false, help = false, version = false, discover = false, wait = false, status = false;
    const char* request = nullptr;  // the one of --check, --help and --version given, as typed

    bool time_only = false, of_one = false, isolated = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, kTimeOnlyOption) == 0 || std::strcmp(arg, kLabOfOneOption) == 0 ||
            std::strcmp(arg, kIsolatedOption) == 0) {
            bool& given_flag = std::strcmp(arg, kTimeOnlyOption) == 0  ? time_only
                               : std::strcmp(arg, kIsolatedOption) == 0 ? isolated
                                                                         : of_one;
            if (given_flag) return usage_error("%s given twice: expected it at most once", arg);
            given_flag = true;
            continue;
        }
        bool* flag = nullptr;
        if (std::strcmp(arg, "--check") == 0) flag = &check;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) flag = &help;
        if (std::strcmp(arg, "--version") == 0) flag = &version;
        if (std::strcmp(arg, "--discover") == 0) flag = &discover;
        if (std::strcmp(arg, "--wait-for-address") == 0) flag = &wait;
        if (std::strcmp(arg, "--status") == 0) flag = &status;
        if (flag != nullptr) {
            if (*flag) return usage_error("%s given twice: expected it at most once", arg);
            // Each asks for something else: which one was meant is the user's to say.
            if (request != nullptr)
                return usage_error(
                    "%s and %s given together: expected at most one of --check, --discover, --help, --status, "
                    "--version and --wait-for-address",
                    request, arg);
            *flag = true;
            request = arg;
            continue;
        }

        // --option VALUE, or --option=VALUE.
        int v = 0;
        std::size_t option_len = 0;
        for (; v <= kMetricsFile; ++v) {
            option_len = std::strlen(option_name(v));
            if (std::strncmp(arg, option_name(v), option_len) == 0 && (arg[option_len] == '\0' || arg[option_len] == '='))
                break;
        }
        if (v > kMetricsFile)
            return refuse_text(arg[0] == '-' ? "unknown option" : "unexpected argument", arg, std::strlen(arg),
                               every_option());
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
        const char** slot = v == kSeconds      ? &seconds
                            : v == kStatusFile ? &status_file
                            : v == kMetricsFile ? &metrics_file
                                                : &given[v].text;
        if (*slot != nullptr) return usage_error("%s given twice: expected it at most once", option_name(v));
        *slot = value;
        if (v < kValueCount) given[v].len = rules::trimmed_length(value);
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
    const char* table = given[config::kInstruments].text;
    const bool asks = check || discover || wait || status;
    // A lab's own options go with its check too, which takes them as they
    // are: a service checks with the options it serves with.
    const bool lab_asks = discover || wait || status;
    if (of_one && (table != nullptr || (asks && !check)))
        return usage_error("%s with %s: expected it only to serve or to check, with the values of one instrument",
                           kLabOfOneOption, table != nullptr ? kRows[config::kInstruments].option : request);
    const bool no_lab = (table == nullptr && !of_one) || lab_asks;
    const auto without_lab = [](const char* option) {
        return usage_error("%s without a lab: expected it only with --instruments or %s, to serve", option,
                           kLabOfOneOption);
    };
    if (time_only && no_lab) return without_lab(kTimeOnlyOption);
    time_only_when_synchronised = time_only;
    if (isolated && no_lab) return without_lab(kIsolatedOption);
    isolated_network = isolated;
    lab_of_one = of_one;
    if (status_file != nullptr && !status && table == nullptr && !of_one)
        return usage_error("%s without --instruments, %s or --status: expected it only with one of them",
                           kStatusFileOption, kLabOfOneOption);
    if (metrics_file != nullptr && no_lab) return without_lab(kMetricsFileOption);
    if (metrics_file != nullptr) {
        if (metrics_file[0] == '\0')
            return refuse_text(kMetricsFileOption, metrics_file, 0, value_expected(kMetricsFile));
        metrics_path = metrics_file;
    }
    if (status_file != nullptr) {
        const std::size_t n = std::strlen(status_file);
        if (n == 0 || (n >= 5 && std::strcmp(status_file + n - 5, ".html") == 0))
            return refuse_text(kStatusFileOption, status_file, n,
                               "expected a file for the lab's status, not one named .html (its page is written "
                               "beside it, as FILE.html)");
        status_path = status_file;
    }
    for (int v = 0; status && v < kValueCount; ++v)
        if (given[v].text != nullptr)
            return usage_error("%s with --status: expected --status-file only", kRows[v].option);
    for (int v = 0; discover && v < kValueCount; ++v)
        if (given[v].text != nullptr && kRows[v].takes != config::Takes::kEvery)
            return usage_error("%s with --discover: expected --station-address and --seconds only", kRows[v].option);
    // The table names each instrument's values: an option for one would be
    // for no instrument in particular.
    for (int v = 0; table != nullptr && v < kValueCount; ++v)
        if (given[v].text != nullptr && kRows[v].takes == config::Takes::kOneInstrument)
            return usage_error("%s with %s: expected the instruments' values in the table only", kRows[v].option,
                               kRows[config::kInstruments].option);

    if (table != nullptr && table[0] == '\0')
        return refuse_text(kRows[config::kInstruments].option, table, 0, value_expected(config::kInstruments));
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
    if (of_one) lab::table_of_one(station_values(), &instruments);
    if (check) return Mode::kCheck;
    if (status) return Mode::kStatus;
    if (wait) return Mode::kWaitForAddress;
    if (discover) return Mode::kDiscover;
    return table != nullptr || of_one ? Mode::kLab : Mode::kServe;
}
