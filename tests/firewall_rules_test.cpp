// Which firewall rules decide the instruments' requests to UDP port 67.
#include <gtest/gtest.h>

#include <vector>

#include "net/firewall_rules.h"

namespace {

constexpr long kDomain = 1, kPrivate = 2, kPublic = 4, kAll = 0x7FFFFFFF;
constexpr char kOwn[] = "C:\\Program Files\\station\\station.exe";

TEST(FirewallRules, PortsAreNamedByNumberRangeOrStar) {
    const struct {
        const char* ports;
        bool names67;
    } cases[] = {
        {"67", true},       {"", true},           {"*", true},          {"67-68", true}, {"60-70,5000", true},
        {"53, 67", true},   {"68", false},        {"6700", false},      {"1-66", false}, {"68-80", false},
        {"RPC", false},     {"Teredo,68", false}, {"DHCP-ish", false},  {"670", false},  {"7", false},
    };
    for (const auto& c : cases) EXPECT_EQ(net::ports_name(c.ports, 67), c.names67) << c.ports;
}

TEST(FirewallRules, ABlockRuleForThisProgramWinsAndOnlyCurrentProfilesCount) {
    using net::FirewallRule;
    const FirewallRule allow_own{"station service BOOTP", true, true, false, kAll, net::kProtocolUdp, "67", kOwn, false};
    const FirewallRule allow_any{"DHCP server", true, true, false, kPublic, net::kProtocolUdp, "67", "*", false};
    // What a firewall prompt answered with Cancel leaves: the program, every port and protocol.
    const FirewallRule cancelled{"station.exe", true, true, true, kPublic, net::kProtocolAny, "",
                                 "c:\\program files\\station\\STATION.EXE", false};
    const FirewallRule block_other{"other", true, true, true, kAll, net::kProtocolUdp, "67", "C:\\other.exe", false};
    const FirewallRule disabled_block{"off", false, true, true, kAll, net::kProtocolAny, "", kOwn, false};
    const FirewallRule outbound_block{"out", true, false, true, kAll, net::kProtocolAny, "", kOwn, false};
    const FirewallRule tcp_block{"tcp", true, true, true, kAll, 6, "67", kOwn, false};
    const FirewallRule private_allow{"private", true, true, false, kPrivate, net::kProtocolUdp, "67", kOwn, false};
    const FirewallRule port_68{"68", true, true, false, kAll, net::kProtocolUdp, "68", kOwn, false};
    const struct {
        const char* what;
        std::vector<FirewallRule> rules;
        long profiles;
        int block, allow;
    } cases[] = {
        {"none", {}, kPublic, -1, -1},
        {"the service's own rule", {allow_own}, kPublic, -1, 0},
        {"a rule for any program", {port_68, allow_any}, kPublic, -1, 1},
        {"a prompt answered with Cancel", {allow_own, cancelled}, kPublic, 1, 0},
        {"the cancelled prompt's rule on another profile", {allow_own, cancelled}, kPrivate, -1, 0},
        {"another program's block", {block_other, allow_own}, kPublic, -1, 1},
        {"a disabled, an outbound and a TCP block", {disabled_block, outbound_block, tcp_block, allow_own}, kPublic,
         -1, 3},
        {"an allow rule of another profile only", {private_allow}, kPublic, -1, -1},
        {"two current profiles", {private_allow}, kDomain | kPrivate, -1, 0},
        {"port 68 only", {port_68}, kPublic, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const net::RuleMatch m =
            net::match_rules(c.rules.data(), static_cast<int>(c.rules.size()), c.profiles, kOwn, 67);
        EXPECT_EQ(m.block, c.block);
        EXPECT_EQ(m.allow, c.allow);
    }
}

// A rule only for some addresses, interfaces or a service is never taken
// for proof either way: it is the unsure block or allow.
TEST(FirewallRules, ALimitedRuleIsUnsureNeverProof) {
    using net::FirewallRule;
    const FirewallRule allow_limited{"lab card only", true, true, false, kAll, net::kProtocolUdp, "67", kOwn, true};
    const FirewallRule block_limited{"site only", true, true, true, kAll, net::kProtocolUdp, "67", kOwn, true};
    const FirewallRule allow_own{"station service BOOTP", true, true, false, kAll, net::kProtocolUdp, "67", kOwn,
                                 false};
    const struct {
        const char* what;
        std::vector<FirewallRule> rules;
        int block, allow, unsure_block, unsure_allow;
    } cases[] = {
        {"a limited allow alone", {allow_limited}, -1, -1, -1, 0},
        {"a limited allow, then a whole one", {allow_limited, allow_own}, -1, 1, -1, 0},
        {"a limited block is no block", {block_limited, allow_own}, -1, 1, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const net::RuleMatch m =
            net::match_rules(c.rules.data(), static_cast<int>(c.rules.size()), kPublic, kOwn, 67);
        EXPECT_EQ(m.block, c.block);
        EXPECT_EQ(m.allow, c.allow);
        EXPECT_EQ(m.unsure_block, c.unsure_block);
        EXPECT_EQ(m.unsure_allow, c.unsure_allow);
    }
}

// The profiles judged: the current ones, and the station card's network's,
// which is not current while the card has no link; Public, an unidentified
// network's, where the card has none yet. A Public block rule left by a
// prompt answered with only Private ticked is then found.
TEST(FirewallRules, TheStationCardsProfileIsJudgedBesideTheCurrentOnes) {
    const struct {
        const char* what;
        long current, card, judged;
    } cases[] = {
        {"the card without link, the site's network Private", kPrivate, 0, kPrivate | kPublic},
        {"the card's network Public, current", kPublic, kPublic, kPublic},
        {"the card's network made Private, the site's Domain", kDomain, kPrivate, kDomain | kPrivate},
        {"no network current at all", 0, 0, kPublic},
    };
    for (const auto& c : cases) EXPECT_EQ(net::profiles_to_judge(c.current, c.card), c.judged) << c.what;

    using net::FirewallRule;
    const FirewallRule public_block{"station.exe", true, true, true, kPublic, net::kProtocolAny, "", kOwn, false};
    const FirewallRule private_allow{"station.exe", true, true, false, kPrivate, net::kProtocolAny, "", kOwn, false};
    const FirewallRule rules[] = {public_block, private_allow};
    EXPECT_EQ(net::match_rules(rules, 2, kPrivate, kOwn, 67).block, -1);  // the current profile alone misses it
    EXPECT_EQ(net::match_rules(rules, 2, net::profiles_to_judge(kPrivate, 0), kOwn, 67).block, 0);
}

// Port 123, where a lab answers time requests, by the same rules: the
// service's rule names both ports, an older one 67 alone.
TEST(FirewallRules, Port123IsJudgedAsPort67Is) {
    using net::FirewallRule;
    const FirewallRule both{"station service BOOTP", true, true, false, kAll, net::kProtocolUdp, "67,123", kOwn, false};
    const FirewallRule older{"station service BOOTP", true, true, false, kAll, net::kProtocolUdp, "67", kOwn, false};
    const FirewallRule cancelled{"station.exe", true, true, true, kPublic, net::kProtocolAny, "", kOwn, false};
    const FirewallRule time_block{"no time", true, true, true, kAll, net::kProtocolUdp, "123", kOwn, false};
    const struct {
        const char* what;
        std::vector<FirewallRule> rules;
        int block67, allow67, block123, allow123;
    } cases[] = {
        {"the service's rule now", {both}, -1, 0, -1, 0},
        {"an older service's rule", {older}, -1, 0, -1, -1},
        {"a prompt answered with Cancel", {both, cancelled}, 1, 0, 1, 0},
        {"a block of port 123 alone", {both, time_block}, -1, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.rules.size());
        const net::RuleMatch m67 = net::match_rules(c.rules.data(), n, kPublic, kOwn, 67);
        const net::RuleMatch m123 = net::match_rules(c.rules.data(), n, kPublic, kOwn, 123);
        EXPECT_EQ(m67.block, c.block67);
        EXPECT_EQ(m67.allow, c.allow67);
        EXPECT_EQ(m123.block, c.block123);
        EXPECT_EQ(m123.allow, c.allow123);
    }
}

}  // namespace
