// Waiting for the whole second a time message carries.
#include "net/net.h"
#include "ntp/ntp.h"

namespace ntp {

std::int64_t wait_for_whole_second(std::int64_t due_us) {
    for (;;) {
        const std::int64_t now = net::monotonic_us();
        const Aim a = aim(due_us, now, net::wall_clock_us());
        if (a.wait_us <= 0) return a.second;
        const bool near = a.wait_us <= kAheadUs;
        net::ahead_of_load(near);
        if (a.wait_us > kSpinUs) net::sleep_us(a.wait_us - (near ? kSpinUs : kAheadUs));
    }
}

}  // namespace ntp
