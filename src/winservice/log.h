// The service's log: each run's transcript as the tool wrote it, between a
// heading line and a closing line, in station.log; at kLogLimit the file
// becomes station.old.log, replacing the one before. Windows only.
#pragma once

#include <windows.h>

namespace service {

struct Log {
    HANDLE file;  // INVALID_HANDLE_VALUE or nullptr while closed
    wchar_t path[MAX_PATH];
    wchar_t old_path[MAX_PATH];
};

// Opens the log in `folder` for appending; false if it cannot be written,
// and every write is then passed over: the instrument is served regardless.
bool log_open(Log* log, const wchar_t* folder);
void log_close(Log* log);

// Appends `bytes`, moving the log aside first if they would take it past
// the limit.
void log_write(Log* log, const char* bytes, DWORD count);

// Appends `bytes` as log_write does, with the local date and time at the
// start of each line; *at_line_start carries where the last call ended.
void log_write_stamped(Log* log, const char* bytes, DWORD count, bool* at_line_start);

// Appends "==== <local date and time> " and `text`, then a line end.
// `on_new_line` starts it on a line of its own after a transcript, whose
// last line need not end.
void log_mark(Log* log, const char* text, bool on_new_line);

}  // namespace service
