// The configuration's table of values against what cannot read it: the
// installer package's properties, searches and data (station.wxs) and the
// build's cache variables (StationConfig.cmake). A row added or changed in
// one place and not the other fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config_values.h"

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "[P1]|[P2]|...", the values' properties in the order the custom action reads them.
std::string data_properties() {
    std::string fields[config::kDataFields];
    for (const config::Row& row : config::kRows) fields[config::data_field(row.value)] = row.property;
    std::string out;
    const int first = config::kFirstChoiceField + config::kChoiceCount;
    for (int i = first; i < config::kDataFields; ++i) out += (i > first ? "|[" : "[") + fields[i] + "]";
    return out;
}

// "[C1]|...|", the choices' properties, as the data holds them before the values.
std::string choice_properties() {
    std::string out;
    for (const config::Choice& c : config::kChoices) out += std::string("[") + c.property + "]|";
    return out;
}

// The value that the custom action SetPROPERTY gives PROPERTY.
std::string custom_action_value(const std::string& wxs, const std::string& property) {
    std::smatch m;
    const std::regex re("<CustomAction Id=\"Set" + property + "\" Property=\"" + property + "\"\\s+Value=\"([^\"]*)\"");
    return std::regex_search(wxs, m, re) ? m[1].str() : "(none)";
}

TEST(ConfigValues, TheInstallerHandsOnEveryValueInTheTablesOrder) {
    const std::string wxs = read_file(STATION_WXS);
    ASSERT_FALSE(wxs.empty());
    EXPECT_EQ(custom_action_value(wxs, "CheckValues"), "|[START_TYPE]|" + choice_properties() + data_properties());
    EXPECT_EQ(custom_action_value(wxs, "InstallService"),
              "[INSTALLDIR]|[START_TYPE]|" + choice_properties() + data_properties());
}

// An upgrade keeps PROPERTY from the service's key, by its registry name
// REGISTRY, when `condition` holds.
void expect_kept(const std::string& wxs, const std::string& p, const char* registry, const std::string& condition) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(std::regex_search(wxs, std::regex("<Property Id=\"KEPT_" + p +
                                                  "\">\\s*<RegistrySearch [^>]*Key=\"SYSTEM\\\\CurrentControlSet\\\\"
                                                  "Services\\\\station\\\\Parameters\" Name=\"" +
                                                  registry + "\"")));
    std::smatch keep;
    ASSERT_TRUE(std::regex_search(
        wxs, keep, std::regex("<CustomAction Id=\"(Keep\\w+)\" Property=\"" + p + "\" Value=\"\\[KEPT_" + p + "\\]\"")));
    std::smatch when;
    ASSERT_TRUE(std::regex_search(wxs, when, std::regex("<Custom Action=\"" + keep[1].str() + "\" Sequence=\"\\d+\">([^<]*)<")));
    EXPECT_EQ(when[1].str(), condition);
}

// An upgrade keeps each value from the service's key, unless one of the
// other kind (a table, or one instrument's values) is given now.
TEST(ConfigValues, TheInstallerKeepsEveryValueFromTheServicesKey) {
    const std::string wxs = read_file(STATION_WXS);
    for (const config::Row& row : config::kRows) {
        const std::string p = row.property;
        std::string condition = "NOT " + p + " AND KEPT_" + p;
        for (const config::Row& other : config::kRows) {
            const bool excludes = (row.takes == config::Takes::kLab && other.takes == config::Takes::kOneInstrument) ||
                                  (row.takes == config::Takes::kOneInstrument && other.takes == config::Takes::kLab);
            if (excludes) condition += std::string(" AND NOT ") + other.property;
        }
        expect_kept(wxs, p, row.registry, condition);
    }
}

// And each choice, unless given now (0 drops it).
TEST(ConfigValues, TheInstallerKeepsEveryChoiceFromTheServicesKey) {
    const std::string wxs = read_file(STATION_WXS);
    for (const config::Choice& c : config::kChoices)
        expect_kept(wxs, c.property, c.registry, std::string("NOT ") + c.property + " AND KEPT_" + c.property);
}

// The build's cache variables are the built-in values' rows, by the same names.
TEST(ConfigValues, TheBuildHasACacheVariableForEachBuiltInValue) {
    const std::string cmake = read_file(STATION_CONFIG_CMAKE);
    ASSERT_FALSE(cmake.empty());
    std::string builtin;
    for (const config::Row& row : config::kRows) {
        if (row.shown == nullptr) continue;
        builtin += std::string(builtin.empty() ? "" : " ") + row.property;
        EXPECT_TRUE(std::regex_search(cmake, std::regex(std::string("\nset\\(") + row.property + " \"[^\"]*\" CACHE STRING")))
            << row.property;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex("foreach\\(variable ([A-Z_ ]+)\\)")));
    EXPECT_EQ(m[1].str(), builtin);
}

}  // namespace
