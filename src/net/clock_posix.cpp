// The clocks: the wall clock the instruments are given, to the microsecond,
// and the monotonic one the schedules keep.
#include <sched.h>
#include <sys/timex.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "net/net.h"

namespace net {

namespace {

std::int64_t read_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

// Not time(), which reads the coarse clock: just after a second begins it
// can still give the second before.
std::int64_t wall_clock_us() { return read_us(CLOCK_REALTIME); }

std::int64_t monotonic_us() { return read_us(CLOCK_MONOTONIC); }

std::int64_t monotonic_ms() { return monotonic_us() / 1000; }

void sleep_us(std::int64_t us) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const std::int64_t end_ns = static_cast<std::int64_t>(until.tv_nsec) + (us < 0 ? 0 : us) * 1000;
    until.tv_sec += static_cast<time_t>(end_ns / 1000000000);
    until.tv_nsec = static_cast<long>(end_ns % 1000000000);
    // To an end on the clock, so that a signal's interruption loses nothing.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// poll's time-outs end within a fraction of a millisecond already.
int precise_waits(bool, const char**) { return 0; }

// The lowest real-time priority is enough to be woken ahead of every
// ordinary program, and no higher one is taken from the system's own
// threads. It takes root, CAP_SYS_NICE or a real-time limit (the service's
// unit gives that); asked again only when it changes.
bool ahead_of_load(bool on) {
    static bool ahead = false;
    if (on == ahead) return ahead;
    sched_param param{};
    param.sched_priority = on ? 1 : 0;
    if (sched_setscheduler(0, on ? SCHED_FIFO : SCHED_OTHER, &param) == 0) ahead = on;
    return ahead;
}

// Judged as timedatectl judges it: synchronised while the kernel's maximum
// error is under 16 s, which a time sync daemon keeps down. STA_UNSYNC alone
// is not to be trusted: chrony may leave it set.
ClockSync clock_sync() {
    constexpr long kUnsynchronisedUs = 16000000;
    ClockSync sync{ClockSync::kUnknown, {}};
    timex now{};
    if (adjtimex(&now) == -1) {
        std::snprintf(sync.how, sizeof sync.how, "adjtimex failed with error code %d", errno);
    } else if ((sync.error_us = now.maxerror) < kUnsynchronisedUs) {
        sync.state = ClockSync::kSynchronised;
        std::snprintf(sync.how, sizeof sync.how, "maximum error %.1f ms", static_cast<double>(now.maxerror) / 1000);
    } else {
        sync.state = ClockSync::kNotSynchronised;
        std::snprintf(sync.how, sizeof sync.how, "maximum error 16 s or more");
    }
    return sync;
}

}  // namespace net
