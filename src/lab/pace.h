// Whether an instrument's request is answered now, or passed over as a
// flood's: the same request (its kind and its transaction id) repeated
// within a second is passed over; a new exchange (another transaction id)
// is answered at once, as a client that starts over needs, up to a few a
// second for one instrument, so that a flood of ever-new ids stays bounded
// too. Fixed-size, no heap.
#pragma once

#include <cstdint>

#include "lab/quiet.h"

namespace lab {

class Pace {
public:
    // The kinds: BOOTP, each DHCP message type (1 to 8), and any other type.
    static constexpr int kKinds = 10;
    static constexpr std::int64_t kRepeatMs = 1000;
    static constexpr int kAnswersPerSecond = 8;

    // True when the request of `kind` with `xid`, at `now`, is to be
    // answered: it is counted as answered from now.
    bool take(int kind, std::uint32_t xid, std::int64_t now);

private:
    struct Answered {
        std::int64_t at = kNever;
        std::uint32_t xid = 0;
    };
    Answered kinds_[kKinds];
    std::int64_t second_from_ = kNever;  // the second whose answers are counted
    int in_second_ = 0;
};

}  // namespace lab
