// The console is the tool's only log. Text is kept in a buffer of the
// console's own and written out only where the tool is about to block or
// stop: before each receive and each sleep, before anything goes to the
// error stream, and at exit. So the log is complete at every point where an
// interruption can find the tool, and nothing is written between the
// request and the reply.
#pragma once

// Before any output and any socket: a closed standard stream gets the null
// device (a closed standard output counts as a lost console), the console
// buffer takes over standard output, and a console whose reader has gone can
// no longer stop the run. A mode that runs until stopped says a lost console
// at once (`say_loss_at_once`), rather than at its end.
void console_start(bool say_loss_at_once = false);

// Writes out what the console holds. A failed write is remembered, not fatal.
void console_flush();

// At the end of a run: writes out the rest and, if any console write failed,
// says so once on the error stream.
void console_finish();

// console_finish, then ends the process with `status`.
[[noreturn]] void console_exit(int status);
