// The lines on this computer's own clock.
#include "lab/station_clock.h"

#include <cstdio>

namespace lab {

namespace {

#ifdef _WIN32
constexpr char kRemedy[] = "start the Windows Time service and set it to synchronise (w32tm /query /status shows it)";
#else
constexpr char kRemedy[] = "set up its time sync (timedatectl status shows it)";
#endif

}  // namespace

void clock_line(const net::ClockSync& sync, char* out, std::size_t size) {
    switch (sync.state) {
        case net::ClockSync::kSynchronised:
            std::snprintf(out, size,
                          "station: this computer's clock is synchronised (%s): the instruments are given its time",
                          sync.how);
            break;
        case net::ClockSync::kNotSynchronised:
            std::snprintf(out, size,
                          "station: WARNING: this computer's clock is not synchronised (%s): the instruments are given "
                          "its time all the same; %s",
                          sync.how, kRemedy);
            break;
        default:
            std::snprintf(out, size,
                          "station: whether this computer's clock is synchronised cannot be told (%s): the instruments "
                          "are given its time",
                          sync.how);
    }
}

void check_clock_line(const net::ClockSync& sync, char* out, std::size_t size) {
    switch (sync.state) {
        case net::ClockSync::kSynchronised:
            std::snprintf(out, size, "ok: this computer's clock is synchronised (%s)", sync.how);
            break;
        case net::ClockSync::kNotSynchronised:
            std::snprintf(out, size,
                          "warning: this computer's clock is not synchronised (%s): the instruments would be given its "
                          "time all the same; %s",
                          sync.how, kRemedy);
            break;
        default:
            std::snprintf(out, size, "warning: whether this computer's clock is synchronised cannot be told (%s)",
                          sync.how);
    }
}

}  // namespace lab
