#include "presence/wait.h"

#include <cstdio>

#include "net/net.h"

namespace presence {

Waited wait_for_address(const char* address, int seconds, const Host& host) {
    const std::uint32_t addr = net::inet_addr(address);
    char ifname[64];
    char line[300];
    bool told = false;
    int duplicate_told = 0;
    const std::int64_t start = net::monotonic_ms();
    for (;;) {
        const net::AddressHolders holders = net::address_holders(addr);
        // Adding the address again would not help: another device has it.
        if (holders.duplicate_ifindex != 0 && holders.duplicate_ifindex != duplicate_told) {
            std::snprintf(line, sizeof line,
                          "station: %s is held by another device on the network too: the system found it duplicated "
                          "on %s and will not use it; take that device off the address, or give this station "
                          "another one",
                          address, holders.duplicate_name);
            host.say(line);
        }
        duplicate_told = holders.duplicate_ifindex;
        if (holders.ifindex != 0) {
            std::snprintf(ifname, sizeof ifname, "%s", holders.name);
            if (told) {
                std::snprintf(line, sizeof line, "station: %s is on %s now", address, ifname);
                host.say(line);
            }
            return Waited::kThere;
        }
        const std::int64_t waited = net::monotonic_ms() - start;
        if (seconds > 0 && waited >= seconds * 1000LL) {
            std::snprintf(line, sizeof line, "station: %s is not an address of this computer after %d s", address,
                          seconds);
            host.say(line);
            return Waited::kGaveUp;
        }
        if (!told && waited >= kUntoldMs) {
            std::snprintf(line, sizeof line,
                          "station: waiting for %s to be an address of this computer (on the interface on the "
                          "instrument's network, once the instrument is on)",
                          address);
            host.say(line);
            told = true;
        }
        if (host.pause(kLookEveryMs)) return Waited::kStopped;
    }
}

namespace {

// A stop ends the process, as the system's default has it.
bool sleep_between(unsigned ms) {
    net::sleep_ms(ms);
    return false;
}

void print_line(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int wait_for_address_mode(const char* address, int seconds) {
    return wait_for_address(address, seconds, Host{sleep_between, print_line}) == Waited::kThere ? 0 : 1;
}

}  // namespace presence
