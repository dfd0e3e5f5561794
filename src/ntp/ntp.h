// The clock push: three unsolicited NTP server messages carrying this
// computer's time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ntp {

constexpr std::uint16_t kPort = 123;

// The time messages are due these times after the reply, 1, 2 and 3 s apart;
// each goes at the first whole second at or after its time (below).
constexpr std::int64_t kPushAfterMs[] = {1000, 3000, 6000};
constexpr int kPushes = sizeof kPushAfterMs / sizeof kPushAfterMs[0];

// Seconds from 1900-01-01 (NTP's era start) to 1970-01-01 (the system clock's).
constexpr std::uint32_t kUnixToNtpOffset = 2208988800u;

// Offsets into a time message.
constexpr std::size_t kLiVnMode = 0;
constexpr std::size_t kStratum = 1;
constexpr std::size_t kPoll = 2;
constexpr std::size_t kPrecision = 3;
constexpr std::size_t kRootDelay = 4;
constexpr std::size_t kRootDispersion = 8;
constexpr std::size_t kReferenceId = 12;
constexpr std::size_t kReferenceTime = 16;
constexpr std::size_t kOriginTime = 24;
constexpr std::size_t kReceiveTime = 32;
constexpr std::size_t kTransmitTime = 40;
constexpr std::size_t kMessageSize = 48;
static_assert(kTransmitTime + 8 == kMessageSize, "a time message is 48 bytes");

// NTP seconds for a system clock reading, modulo 2^32: the count starts again
// from 0 on 2036-02-07 06:28:16 UTC.
std::uint32_t ntp_seconds(std::int64_t unix_seconds);

// Writes a time message for `unix_seconds` into `msg` (kMessageSize bytes)
// and returns its length.
std::size_t layout_time_message(std::uint8_t* msg, std::int64_t unix_seconds);

// A time message carries whole seconds, and is right only when it leaves
// as the second it carries begins. It goes at the first whole second of the
// wall clock at or after its time on the monotonic clock; a wake later than
// kLateUs into that second waits for the next: a stale stamp is worse than
// a later message. The last kAheadUs before a second run ahead of the
// computer's other programs (net::ahead_of_load), so that a busy PC does
// not keep the wake waiting for a core; the wait before them ends at the
// PC's own pace, early enough for that. The last kSpinUs are waited out on
// the clock itself, which a sleep cannot hit to the microsecond.
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kLateUs = 4000;
constexpr std::int64_t kAheadUs = 100000;
constexpr std::int64_t kSpinUs = 2000;
static_assert(kSpinUs < kLateUs && kLateUs < kAheadUs, "raised before the spin, which ends before a wake is late");

struct Aim {
    std::int64_t second;   // the whole second it goes at, and carries
    std::int64_t wait_us;  // until that second begins; 0 or less: send now
};

// For a message due at `due_us` on the monotonic clock, which reads `now_us`
// as the wall clock reads `wall_us`. Each reading aims anew, so a step of
// the wall clock moves the second, never the count of messages.
Aim aim(std::int64_t due_us, std::int64_t now_us, std::int64_t wall_us);

// Waits for the second aim() gives for `due_us`, and returns it, running
// ahead of the load from kAheadUs before it: the caller sends, then gives
// that back.
std::int64_t wait_for_whole_second(std::int64_t due_us);

// The phase, over the run state.
void push_time();

}  // namespace ntp
