// Runs the tool over the fake platform in a child process, so that its exit
// status, its console and everything it did on the fake network can be
// checked, failures that end the process included.
#pragma once

#include <functional>
#include <string>

#include "fake_net.h"

// Where the child's standard output goes.
enum class Console {
    kSeparate,    // a file of its own; the error stream to another
    kMerged,      // one file for both streams, as `> log 2>&1` gives
    kFull,        // /dev/full: every write fails
    kClosed,      // no standard output at all
    kBrokenPipe,  // a pipe whose reader has gone
};

struct Outcome {
    std::string out;  // standard output, byte for byte
    std::string err;  // the error stream
    int status;       // the exit status, or 128 + the signal that ended it
};

class FakeRun {
public:
    FakeRun();  // an empty script in memory shared with the child
    ~FakeRun();
    FakeRun(const FakeRun&) = delete;
    FakeRun& operator=(const FakeRun&) = delete;

    fake::Net* net() { return net_; }

    // Runs `body` in a child with the fake in place; its return is the exit status.
    Outcome run(const std::function<int()>& body, Console console = Console::kSeparate);

private:
    fake::Net* net_;
};
