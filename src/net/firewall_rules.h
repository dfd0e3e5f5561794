// Which of the firewall's rules decide a datagram to UDP port 67 of this
// program: a pure choice over the rules as read, so that what only a real
// Windows shows (a block rule left by a prompt answered with Cancel, rules
// of another profile) is tested anywhere.
#pragma once

namespace net {

// One rule, its texts as UTF-8, a program's path with its variables
// expanded. Profiles and protocol as the firewall numbers them.
struct FirewallRule {
    const char* name;
    bool enabled;
    bool inbound;
    bool block;
    long profiles;            // a mask of domain 1, private 2, public 4
    long protocol;            // 17 UDP, 256 any
    const char* local_ports;  // "67", "67-68,5000", "*"; "" for any
    const char* program;      // a path; "" or "*" for any program
    // Only for some local or remote addresses, interfaces, interface types
    // or a service: whether it meets the instruments' requests is not
    // known here, so it proves nothing either way.
    bool limited;
};

constexpr long kProtocolUdp = 17;
constexpr long kProtocolAny = 256;

// Whether a rule's local ports name `port`: "*", or it among numbers and
// ranges; keywords (RPC, Teredo, ...) name other ports.
bool ports_name(const char* ports, int port);

// The first enabled inbound rule of the judged profiles that blocks UDP
// `port` (67, 123) of `program`, and the first that allows it: indices, -1
// for none. A block rule wins over every allow rule. A limited rule is
// never either: the first of each kind is unsure_block, unsure_allow.
struct RuleMatch {
    int block;
    int allow;
    int unsure_block;
    int unsure_allow;
};
RuleMatch match_rules(const FirewallRule* rules, int count, long profiles, const char* program, int port);

// The profiles whose rules decide the instruments' requests: the current
// ones, and the one of the network on the station address's card, which
// is not current while that card has no link (a card cabled straight to an
// instrument that is off); Public, an unidentified network's, where the
// card has none yet (0).
constexpr long kProfilePublic = 4;
long profiles_to_judge(long current, long card);

}  // namespace net
