#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net.h"

namespace {

// Holds well over the most the tool prints between two flushes (the start-up
// lines, under 1 KiB), so it never writes out on its own.
constexpr int kConsoleBufSize = 4096;
char consoleBUF[kConsoleBufSize];
int console_error;  // the first failed console write's error code, or 0
bool loss_at_once;
bool loss_said;

void say_loss() {
    if (loss_said) return;
    loss_said = true;
    std::fprintf(stderr, "Console output was lost: %s\n", std::strerror(console_error));
}

}  // namespace

void console_start(bool say_loss_at_once) {
    loss_at_once = say_loss_at_once;
    // Before any socket: a closed standard output is a lost console, not a
    // way into the network.
    if (net::open_closed_standard_streams()) console_error = EBADF;
    // Fully buffered in a buffer of our own, whatever standard output is: no
    // heap, and no line-by-line writes on a terminal.
    std::setvbuf(stdout, consoleBUF, _IOFBF, sizeof consoleBUF);
#ifdef SIGPIPE
    // A broken pipe then fails the write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void console_flush() {
    errno = 0;
    if (std::fflush(stdout) == EOF && console_error == 0) console_error = errno != 0 ? errno : EIO;
    if (console_error != 0 && loss_at_once) say_loss();
}

void console_finish() {
    console_flush();
    if (console_error != 0) say_loss();
}

void console_exit(int status) {
    console_finish();
    std::exit(status);
}
