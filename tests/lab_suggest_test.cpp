// The table line offered to an unknown instrument: free in the station's
// /24 and in the table, and never the line offered to another MAC.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lab/suggest.h"

namespace {

struct Listed {
    int host;
    const char* name;
};

lab::Table table_of(const std::vector<Listed>& listed) {
    static lab::Table table;
    table = lab::Table{};
    for (const Listed& l : listed) {
        lab::Instrument& in = table.instruments[table.count++];
        in.mac[5] = static_cast<std::uint8_t>(table.count);
        in.address[0] = 10, in.address[1] = 1, in.address[2] = 1, in.address[3] = static_cast<std::uint8_t>(l.host);
        std::snprintf(in.name, sizeof in.name, "%s", l.name);
    }
    return table;
}

// A MAC of its own for each k.
const std::uint8_t* mac_of(int k) {
    static std::uint8_t mac[6];
    const std::uint8_t made[6] = {0x02, 0, 0, 0, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
    std::memcpy(mac, made, sizeof mac);
    return mac;
}

// The lines offered to MACs asking in this order ("-" where none is left).
std::vector<std::string> offered(std::uint8_t station_host, const lab::Table& table, const std::vector<int>& asking) {
    const std::uint8_t station[4] = {10, 1, 1, station_host};
    static lab::Offers offers;
    offers = lab::Offers{};
    std::vector<std::string> out;
    for (int k : asking) {
        char line[lab::kSuggestionSize];
        out.push_back(lab::suggest_line(station, table, &offers, mac_of(k), 0, line) ? line : "-");
    }
    return out;
}

struct Case {
    const char* what;
    std::uint8_t station_host;
    std::vector<Listed> listed;
    std::vector<int> asking;
    std::vector<std::string> expected;
};

TEST(SuggestLine, FreeInTheTableAndAmongEarlierOffers) {
    const Case cases[] = {
        {"the first of an empty table", 100, {}, {1}, {"02:00:00:00:00:01 10.1.1.1 inst01"}},
        {"the station's host is passed over", 1, {}, {1}, {"02:00:00:00:00:01 10.1.1.2 inst01"}},
        {"the table's hosts and names are passed over",
         100,
         {{1, "inst01"}, {2, "lab-07"}, {4, "inst02"}},
         {1},
         {"02:00:00:00:00:01 10.1.1.3 inst03"}},
        {"two asking together get lines of their own",
         100,
         {{2, "inst02"}},
         {1, 2},
         {"02:00:00:00:00:01 10.1.1.1 inst01", "02:00:00:00:00:02 10.1.1.3 inst03"}},
        {"one asking again gets its line again",
         100,
         {},
         {1, 2, 1},
         {"02:00:00:00:00:01 10.1.1.1 inst01", "02:00:00:00:00:02 10.1.1.2 inst02",
          "02:00:00:00:00:01 10.1.1.1 inst01"}},
    };
    for (const Case& c : cases) EXPECT_EQ(offered(c.station_host, table_of(c.listed), c.asking), c.expected) << c.what;
}

TEST(SuggestLine, AnOfferTheTableHasTakenSinceIsMadeAnew) {
    const std::uint8_t station[4] = {10, 1, 1, 100};
    lab::Offers offers{};
    char line[lab::kSuggestionSize];
    ASSERT_TRUE(lab::suggest_line(station, table_of({}), &offers, mac_of(1), 0, line));
    EXPECT_STREQ(line, "02:00:00:00:00:01 10.1.1.1 inst01");
    // Another instrument was given that line's address in the table.
    ASSERT_TRUE(lab::suggest_line(station, table_of({{1, "ana-01"}}), &offers, mac_of(1), 0, line));
    EXPECT_STREQ(line, "02:00:00:00:00:01 10.1.1.2 inst01");
    EXPECT_EQ(offers.count, 1);
}

// Past inst99 the names go on in six characters; the /24's last free
// address is offered, and then none.
TEST(SuggestLine, NamesGoOnPastNinetyNineAndTheAddressesRunOut) {
    std::vector<int> asking;
    for (int k = 1; k <= 254; ++k) asking.push_back(k);
    const std::vector<std::string> lines = offered(100, table_of({}), asking);
    EXPECT_EQ(lines[98], "02:00:00:00:00:63 10.1.1.99 inst99");
    EXPECT_EQ(lines[99], "02:00:00:00:00:64 10.1.1.101 ins100");
    EXPECT_EQ(lines[252], "02:00:00:00:00:FD 10.1.1.254 ins253");
    EXPECT_EQ(lines[253], "-");

    std::vector<Listed> full;
    for (int host = 1; host <= 254; ++host)
        if (host != 100) full.push_back({host, "x"});
    EXPECT_EQ(offered(100, table_of(full), {1}), std::vector<std::string>{"-"});
}

}  // namespace
