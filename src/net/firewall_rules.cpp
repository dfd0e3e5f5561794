// The firewall's rules that decide the instruments' requests.
#include "net/firewall_rules.h"

#include <cstdlib>
#include <cstring>

namespace net {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Paths as Windows compares them: without regard to case.
bool same_path(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lower(*a) != lower(*b) && !((*a == '/' || *a == '\\') && (*b == '/' || *b == '\\'))) return false;
    return *a == *b;
}

bool any_program(const char* program) {
    return program == nullptr || program[0] == '\0' || std::strcmp(program, "*") == 0;
}

}  // namespace

bool ports_name(const char* ports, int port) {
    if (ports == nullptr || ports[0] == '\0') return true;
    for (const char* item = ports; *item != '\0';) {
        while (*item == ' ' || *item == ',') ++item;
        const char* end = item;
        while (*end != '\0' && *end != ',') ++end;
        if (end - item == 1 && *item == '*') return true;
        char* after = nullptr;
        const long low = std::strtol(item, &after, 10);
        if (after != item) {
            long high = low;
            if (*after == '-') high = std::strtol(after + 1, &after, 10);
            while (after < end && *after == ' ') ++after;
            if (after == end && low <= port && port <= high) return true;
        }
        item = end;
    }
    return false;
}

RuleMatch match_rules(const FirewallRule* rules, int count, long profiles, const char* program, int port) {
    RuleMatch match{-1, -1, -1, -1};
    for (int i = 0; i < count; ++i) {
        const FirewallRule& r = rules[i];
        if (!r.enabled || !r.inbound || (r.profiles & profiles) == 0) continue;
        if (r.protocol != kProtocolUdp && r.protocol != kProtocolAny) continue;
        if (!ports_name(r.local_ports, port)) continue;
        if (!any_program(r.program) && !same_path(r.program, program)) continue;
        int& first = r.limited ? (r.block ? match.unsure_block : match.unsure_allow)
                               : (r.block ? match.block : match.allow);
        if (first < 0) first = i;
    }
    return match;
}

long profiles_to_judge(long current, long card) { return current | (card != 0 ? card : kProfilePublic); }

}  // namespace net
