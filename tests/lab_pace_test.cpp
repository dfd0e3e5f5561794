// Which of an instrument's requests are answered, and which passed over.
#include <gtest/gtest.h>

#include <vector>

#include "lab/pace.h"

namespace {

struct Asked {
    std::int64_t at;
    int kind;
    std::uint32_t xid;
    bool answered;
};

TEST(Pace, TheSameRequestIsAnsweredOnceASecondANewExchangeAtOnce) {
    const struct {
        const char* what;
        std::vector<Asked> asked;
    } cases[] = {
        {"a request repeated within a second", {{0, 1, 7, true}, {300, 1, 7, false}, {999, 1, 7, false}}},
        {"and again after the second", {{0, 1, 7, true}, {500, 1, 7, false}, {1000, 1, 7, true}}},
        {"two kinds of one exchange", {{0, 1, 7, true}, {10, 3, 7, true}, {20, 3, 7, false}}},
        // A client with a saved lease: INIT-REBOOT, NAKed; then DISCOVER
        // and its SELECTING REQUEST, with a new id, within 0.1 s.
        {"a client that starts over", {{0, 3, 100, true}, {53, 1, 200, true}, {103, 3, 200, true}}},
        {"BOOTP retransmitted with its id", {{0, 0, 5, true}, {400, 0, 5, false}, {400, 0, 6, true}}},
        {"ever-new ids: eight a second",
         {{0, 1, 1, true}, {1, 1, 2, true}, {2, 1, 3, true}, {3, 1, 4, true}, {4, 3, 5, true}, {5, 3, 6, true},
          {6, 3, 7, true}, {7, 3, 8, true}, {8, 1, 9, false}, {999, 3, 10, false}, {1000, 1, 11, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab::Pace pace;
        for (const Asked& a : c.asked)
            EXPECT_EQ(pace.take(a.kind, a.xid, a.at), a.answered) << "at " << a.at << ", xid " << a.xid;
    }
}

}  // namespace
