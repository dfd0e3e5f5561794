// Whether Windows keeps this computer's clock synchronised, judged from what
// the Windows Time service says of itself: pure, over the facts read, so
// that the states a real PC shows and Wine never does are tested anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net.h"

namespace net {

// What `w32tm /query /status /verbose` prints, in the user's language: its
// labels are translated, its lines' order and its numbers are not. So each
// value is read by its line, after the line's first colon: the leap
// indicator (line 1), the stratum (2), the root delay and dispersion in
// seconds (4, 5: a decimal point or comma), the reference id in hex (6),
// the source (8); and, /verbose's last line past the ninth, the time since
// the last good synchronisation, in seconds.
struct W32tmStatus {
    int leap;
    int stratum;
    std::int64_t root_delay_us;       // line 4, "0.0312500s"; -1 where it cannot be read
    std::int64_t root_dispersion_us;  // line 5
    std::uint32_t reference_id;
    char source[48];             // printable ASCII only; empty when it holds anything else
    std::int64_t since_sync_us;  // -1 where it is not printed
};

// False when the text does not hold those readings (an error, another
// layout). Text written in UTF-16 is read by its low bytes.
bool read_w32tm_status(const char* text, std::size_t size, W32tmStatus* out);

// The reference id of a clock kept by the computer's own oscillator alone.
constexpr std::uint32_t kLocalClockReference = 0x4C4F434C;  // "LOCL"

struct TimeServiceFacts {
    enum State { kNotInstalled, kCannotAsk, kStopped, kRunning } state;
    unsigned long error;  // kCannotAsk: the failed call's error
    // How it starts: a trigger-start service (a workgroup PC's default)
    // runs only around its synchronisations, so stopped says nothing.
    enum Start { kStartUnknown, kStartDisabled, kStartOnTrigger, kStartOther } start;
    bool no_sync;  // running, and set not to synchronise (Type NoSync)
    // Running: its own status, or nullptr with status_error when w32tm
    // could not be run.
    const char* status;
    std::size_t status_size;
    unsigned long status_error;
    unsigned long status_exit;    // w32tm's exit code: 0, or the error it ended with (an HRESULT)
    std::int64_t resumed_ago_us;  // since this computer last resumed from sleep or hibernation; 0 for none seen
};

// A clock left to run on its own drifts, as the kernel's bound on Linux
// has it, by up to this much a second: 500 ppm.
constexpr std::int64_t kDriftUsPerSecond = 500;
// The error at which a clock no longer counts as synchronised, as on Linux.
constexpr std::int64_t kUnsynchronisedErrorUs = 16000000;

// Synchronised only on the service's evidence: a leap indicator other than
// 3 ("not synchronised"), a stratum from 1 to 15, and a reference that is
// not the computer's own clock; bounded by the time since its last good
// synchronisation, where it prints it, as the kernel bounds its error
// (the service itself says it has lost its source only after many hours);
// and unknown after a resume until it has synchronised since. Unknown
// where there is no evidence either way, never a guess.
ClockSync judge_time_service(const TimeServiceFacts& facts);

}  // namespace net
