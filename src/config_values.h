// Every value of the station configuration, one row each: the option that
// gives it, the rule it follows, which runs take it, where the Windows
// service keeps it, the installer property that gives it, and how it is
// shown. The options, the service's install and run, and the installer's
// custom action read this table; the tests hold the installer package
// (station.wxs) and the build's rules (StationConfig.cmake) to it. Adding a
// value is a row here and what the value means where it is used.
#pragma once

#include <cstddef>

namespace config {

enum Value { kStationAddress, kInstrumentAddress, kInstrumentMac, kInstrumentName, kInstruments, kValueCount };

// The rule a value's text follows (config_rules.h; a table, lab/table.h).
enum class Rule { kAddress, kMac, kName, kTable };

// Which runs take it: every run, a run for one instrument, or a lab (whose
// table holds the instruments' values instead).
enum class Takes { kEvery, kOneInstrument, kLab };

struct Row {
    Value value;           // the row's own place, checked below
    const char* option;    // on the command line, --option VALUE or --option=VALUE
    Rule rule;
    Takes takes;
    const char* expected;  // what the option takes, said when its value is missing or wrong
    const char* registry;  // the text value of the service's Parameters key that keeps it
    const char* property;  // the installer's public property; for a built-in value, the build's cache variable too
    const char* shown;     // how --version names the built-in value; nullptr where none is built in
};

inline constexpr Row kRows[kValueCount] = {
    {kStationAddress, "--station-address", Rule::kAddress, Takes::kEvery,
     "expected this computer's IPv4 address on the instrument's network, such as 10.1.1.100", "StationAddress",
     "STATION_ADDRESS", "station address"},
    {kInstrumentAddress, "--instrument-address", Rule::kAddress, Takes::kOneInstrument,
     "expected the IPv4 address the instrument is given, such as 10.1.1.101", "InstrumentAddress",
     "INSTRUMENT_ADDRESS", "instrument address"},
    {kInstrumentMac, "--instrument-mac", Rule::kMac, Takes::kOneInstrument,
     "expected the instrument's hardware address, such as 00:01:E6:02:E4:51", "InstrumentMac", "INSTRUMENT_MAC",
     "instrument MAC"},
    {kInstrumentName, "--instrument-name", Rule::kName, Takes::kOneInstrument,
     "expected the instrument's host name, six printable ASCII characters", "InstrumentName", "INSTRUMENT_NAME",
     "instrument name"},
    {kInstruments, "--instruments", Rule::kTable, Takes::kLab,
     "expected a file with one instrument a line: MAC ADDRESS NAME", "Instruments", "INSTRUMENTS", nullptr},
};

constexpr bool rows_in_place() {
    for (int v = 0; v < kValueCount; ++v)
        if (kRows[v].value != v) return false;
    return true;
}
static_assert(rows_in_place(), "each row stands at the place of the value it names");

// The service's lab choices: what a lab takes beside its values, each an
// option alone on the command line. The service keeps a choice made as the
// text "1" in its Parameters key, by the registry name; the installer's
// property gives it as 1, or 0 to drop a kept one.
struct Choice {
    const char* option;
    const char* registry;
    const char* property;
};
inline constexpr Choice kChoices[] = {
    {"--isolated-network", "IsolatedNetwork", "ISOLATED_NETWORK"},
};
constexpr int kChoiceCount = static_cast<int>(sizeof kChoices / sizeof kChoices[0]);

// The installer hands its custom action one text, "DIR|START|", the
// choices, and then the values: in the table's order, but a name last, so
// that it may hold "|".
constexpr int kFirstChoiceField = 2;
constexpr int kDataFields = kFirstChoiceField + kChoiceCount + kValueCount;
constexpr int data_field(Value v) {
    int field = kFirstChoiceField + kChoiceCount;
    if (kRows[v].rule == Rule::kName) {
        for (const Row& r : kRows) field += r.rule != Rule::kName;
        return field;
    }
    for (int u = 0; u < v; ++u) field += kRows[u].rule != Rule::kName;
    return field;
}
constexpr bool data_fields_distinct() {
    for (int v = 0; v < kValueCount; ++v)
        for (int u = 0; u < v; ++u)
            if (data_field(Value(u)) == data_field(Value(v))) return false;
    return true;
}
static_assert(data_fields_distinct() && data_field(kInstrumentName) == kDataFields - 1,
              "each value has a field of its own, the name the last");

}  // namespace config
