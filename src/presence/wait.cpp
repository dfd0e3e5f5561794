#include "presence/wait.h"

#include <cstdio>

#include "net/net.h"

namespace presence {

Waited wait_for_address(const char* address, int seconds, const Host& host) {
    const std::uint32_t addr = net::inet_addr(address);
    char ifname[64];
    char line[200];
    bool told = false;
    const std::int64_t start = net::monotonic_ms();
    for (;;) {
        if (net::interface_of(addr, ifname, sizeof ifname) != 0) {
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
