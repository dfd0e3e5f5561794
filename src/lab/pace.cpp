#include "lab/pace.h"

namespace lab {

bool Pace::take(int kind, std::uint32_t xid, std::int64_t now) {
    Answered& last = kinds_[kind];
    if (last.xid == xid && now - last.at < kRepeatMs) return false;
    if (now - second_from_ >= 1000) {
        second_from_ = now;
        in_second_ = 0;
    }
    if (in_second_ == kAnswersPerSecond) return false;
    ++in_second_;
    last = Answered{now, xid};
    return true;
}

}  // namespace lab
