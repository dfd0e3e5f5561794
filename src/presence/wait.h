// Waiting for the station address: a card cabled straight to an instrument
// may hold its address only while the instrument is on, so the station
// waits for it rather than failing. Quietly: one line when the waiting
// starts and one when it ends, however long it lasts.
#pragma once

namespace presence {

enum class Waited {
    kThere,    // the address is on an interface (it was at once, or came)
    kGaveUp,   // it did not come within the time given
    kStopped,  // a stop was asked for first
};

// How the waiting host pauses between looks and tells its lines.
struct Host {
    // Pauses up to `ms`; true when a stop was asked for.
    bool (*pause)(unsigned ms);
    // One line, without its line end.
    void (*say)(const char* line);
};

// How often the address is looked for: the instrument's first request comes
// a second or two after its card brings the address.
constexpr unsigned kLookEveryMs = 200;
// An address missing for less than this is waited for without a word: a
// system's table of addresses may lag behind a process that has just started.
constexpr unsigned kUntoldMs = 2000;

// Waits until `address` (dotted text) is an address of one of this
// computer's interfaces, for `seconds` at most (0: no limit). Says nothing
// when it is there within kUntoldMs.
Waited wait_for_address(const char* address, int seconds, const Host& host);

// The mode --wait-for-address: the lines on standard output; status 0 once
// the address is there, 1 when it did not come within `seconds`.
int wait_for_address_mode(const char* address, int seconds);

}  // namespace presence
