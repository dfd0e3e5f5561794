// When a time message leaves: as the whole second it carries begins.
#include "ntp/ntp.h"

namespace ntp {

namespace {

// The first whole second at or after `us`, which is after 1970.
std::int64_t second_from(std::int64_t us) { return (us + kMicrosPerSecond - 1) / kMicrosPerSecond; }

}  // namespace

Aim aim(std::int64_t due_us, std::int64_t now_us, std::int64_t wall_us) {
    std::int64_t second = second_from(wall_us + (due_us - now_us));
    if (wall_us >= second * kMicrosPerSecond + kLateUs) second = second_from(wall_us);
    return Aim{second, second * kMicrosPerSecond - wall_us};
}

}  // namespace ntp
