// What the firewall does with the instruments' requests, said.
#include "check_firewall.h"

#include <cstdarg>
#include <cstdio>

namespace {

void add(FirewallLines* lines, bool failed, const char* format, ...) {
    if (lines->count == static_cast<int>(sizeof lines->text / sizeof lines->text[0])) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(lines->text[lines->count++], sizeof lines->text[0], format, args);
    va_end(args);
    if (failed) ++lines->failed;
}

}  // namespace

FirewallLines firewall_lines(const net::FirewallFacts& f) {
    FirewallLines lines{};
    switch (f.kind) {
        case net::FirewallFacts::kNotKept:
            return lines;
        case net::FirewallFacts::kUnreadable:
            add(&lines, false,
                "warning: the firewall cannot be read (error 0x%08lX): whether it lets the instruments' requests to "
                "UDP ports 67 and 123 in is not checked",
                static_cast<unsigned long>(f.error));
            return lines;
        case net::FirewallFacts::kRead:
            break;
    }
    if (!f.on) {
        add(&lines, false, "ok: the firewall is off for the current network profile (%s): it stops no request",
            f.profiles);
        return lines;
    }
    // What stops every request, whatever the rules say.
    if (f.inbound_blocked)
        add(&lines, true,
            "FAILED: the firewall lets no request in: Group Policy blocks all inbound traffic here (%s profile): ask "
            "its administrator for a rule that lets UDP port 67 in to station.exe",
            f.profiles);
    if (f.blocks_all)
        add(&lines, true,
            "FAILED: the firewall lets no request in: the %s profile blocks all incoming connections, allowed ones "
            "too: turn that setting off, or make the instruments' network Private and allow them there",
            f.profiles);
    // A block rule wins over every allow rule: one is made when someone
    // answers the firewall's prompt for station.exe with Cancel.
    if (f.block_rule[0] != '\0')
        add(&lines, true,
            "FAILED: the firewall's rule \"%s\" blocks UDP port 67 of station.exe (%s profile), and a block rule wins "
            "over every allow rule: delete or disable it (wf.msc, Inbound Rules)",
            f.block_rule, f.profiles);
    if (lines.failed > 0) return lines;
    if (f.unsure_block_rule[0] != '\0')
        add(&lines, false,
            "warning: the firewall's rule \"%s\" blocks UDP port 67 of station.exe, but only for some addresses, "
            "interfaces or a service (%s profile): whether it stops the instruments' requests is not known here; "
            "look at it (wf.msc, Inbound Rules)",
            f.unsure_block_rule, f.profiles);
    if (f.local_rules_off)
        add(&lines, false,
            "warning: Group Policy applies its own firewall rules here, not this computer's (%s profile): the "
            "station's own rule counts only if Group Policy has one like it; ask its administrator for a rule that "
            "lets UDP port 67 in to station.exe",
            f.profiles);
    else if (f.allow_rule[0] == '\0' && f.unsure_allow_rule[0] != '\0')
        add(&lines, false,
            "warning: the firewall's rule \"%s\" lets UDP port 67 in to station.exe, but only for some addresses, "
            "interfaces or a service (%s profile): it may not let the instruments' requests in; a rule for every "
            "address does (the service adds its own)",
            f.unsure_allow_rule, f.profiles);
    else if (f.allow_rule[0] == '\0')
        add(&lines, false,
            "warning: no firewall rule lets UDP port 67 in to station.exe (%s profile): the instruments' requests "
            "are dropped until one does; add it as README.txt says (the service adds its own)",
            f.profiles);
    else
        add(&lines, false, "ok: the firewall lets UDP port 67 in to station.exe (%s profile, rule \"%s\")", f.profiles,
            f.allow_rule);
    // Port 123: a lab's answers to the instruments that ask for their time.
    // A warning at most: the replies and time messages go all the same.
    if (f.time_block_rule[0] != '\0')
        add(&lines, false,
            "warning: the firewall's rule \"%s\" blocks UDP port 123 of station.exe (%s profile): a lab's answers "
            "to the instruments' time requests go unasked; delete or disable it (wf.msc, Inbound Rules)",
            f.time_block_rule, f.profiles);
    else if (f.time_allow_rule[0] != '\0')
        add(&lines, false,
            "ok: the firewall lets UDP port 123 in to station.exe (%s profile, rule \"%s\"): the instruments' time "
            "requests",
            f.profiles, f.time_allow_rule);
    else if (!f.local_rules_off)
        add(&lines, false,
            "warning: no firewall rule lets UDP port 123 in to station.exe (%s profile): a lab's answers to the "
            "instruments' time requests go unasked until one does (the service's rule lets it in)",
            f.profiles);
    return lines;
}
