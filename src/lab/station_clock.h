// This computer's own clock, which every instrument's clock follows: the
// line that says whether the system keeps it synchronised.
#pragma once

#include <cstddef>

#include "net/net.h"

namespace lab {

// How often the lab looks at it again, to say when that changes: on
// Windows each look runs w32tm, a process of its own, so once a minute.
#ifdef _WIN32
constexpr long long kClockLookEveryMs = 60000;
#else
constexpr long long kClockLookEveryMs = 10000;
#endif
// A look may take a moment (w32tm's run): it waits while a time message is
// owed this soon, so that no message leaves late for it.
constexpr long long kClockLookClearUs = 2000000;

// The lab's line: "station: this computer's clock is synchronised (...)...".
void clock_line(const net::ClockSync& sync, char* out, std::size_t size);
// The check's line, "ok: ..." or "warning: ...": a clock that is not
// synchronised fails nothing, for the instruments are served all the same.
void check_clock_line(const net::ClockSync& sync, char* out, std::size_t size);

}  // namespace lab
