// The command line: options that override the built-in station configuration
// for one run, and the requests that do not run at all. Parsed before the
// run's numbered steps begin; nothing here touches the network.
#pragma once

#include "table/table.h"

enum class Mode {
    kServe,       // serve the instrument, with the configuration now in effect
    kLab,         // serve the table of instruments in instruments_path, read into instruments
    kDiscover,    // name the hardware addresses that ask, for mode_seconds, and send nothing
    kCheck,       // check what a run would need, and send nothing
    kWaitForAddress,  // wait for the station address, for mode_seconds at most, and send nothing
    kStatus,      // show the running lab's status, from status_path
    kShown,       // the usage or the version was printed: exit 0
    kUsageError,  // one line on the error stream was printed: exit 2
};

constexpr int kUsageErrorStatus = 2;

// Reads the arguments, fills in the run's station configuration from the
// options given, and says what to do next.
Mode take_options(int argc, char** argv);

// The table of instruments given with --instruments, or nullptr, and the
// table read from it: read and checked by then.
extern const char* instruments_path;
extern lab::Table instruments;

// How long --discover listens or --wait-for-address waits, in seconds; 0
// until stopped, or until the address is there.
extern int mode_seconds;

// The lab's status file given with --status-file, or nullptr: a lab writes
// none then, and --status reads the services' own.
extern const char* status_path;
// --metrics-file: where a lab writes its metrics; nullptr for none.
extern const char* metrics_path;

// --time-only-when-synchronised: a lab answers time requests only while this
// computer's clock is synchronised.
extern bool time_only_when_synchronised;
// --isolated-network: a lab's network is isolated on purpose, with no time
// server to reach: this computer's clock not synchronised is information in
// its status, not a fault to act on.
extern bool isolated_network;

// --lab-of-one: a lab serves the one instrument of the values, whose table
// `instruments` then holds.
extern bool lab_of_one;
