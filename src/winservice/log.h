// The service's log: each run's transcript as the tool wrote it, between a
// heading line and a closing line, in station.log, every line the service
// writes with its local time and UTC offset. At kLogLimit the file becomes
// station.old.log, and the older ones station.old.2.log and station.old.3.log.
// A log that cannot be moved aside, for someone holds it or an older log
// open, grows on to twice the limit, then takes nothing more until it can:
// said once in the Event Log, and no log is ever moved onto another. One
// deleted while open is made anew at the next write. Each line goes whole
// with its time stamp, never split by a move. A log that cannot be written is said once in
// the Event Log, and the instrument is served regardless. Windows only.
#pragma once

#include <windows.h>

namespace service {

struct Log {
    HANDLE file;  // INVALID_HANDLE_VALUE or nullptr while closed
    wchar_t path[MAX_PATH];
};

// The log's file in its folder, and how many older ones are kept beside it.
constexpr wchar_t kLogFile[] = L"station.log";
constexpr int kOldLogs = 3;

// The log folder's DACL: administrators and SYSTEM change it, the service's
// account writes there, users read. Protected, so that nothing inherited
// from above (where any user may create folders) applies. The install gives
// it with the Administrators as its owner; log_open, where it makes the
// folder anew (deleted while the service ran), gives it as it is
// (kRemadeLogFolderRights), the owner being the service's account, which
// can give no other.
#define STATION_LOG_FOLDER_DACL L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)(A;OICI;FRFX;;;BU)"
extern const wchar_t kRemadeLogFolderRights[];

// The path of log `n` beside the log at `path` (MAX_PATH characters into
// `out`): 0 the log itself, 1 station.old.log, then station.old.N.log up to
// kOldLogs.
void log_name(const wchar_t* path, int n, wchar_t* out);

// Opens the log in `folder` for appending; false if it cannot be written
// now (each write tries again).
bool log_open(Log* log, const wchar_t* folder);
void log_close(Log* log);

// Appends `bytes`, moving the log aside first if they would take it past
// the limit.
void log_write(Log* log, const char* bytes, DWORD count);

// Appends `bytes` as log_write does, with the local date, time and UTC offset
// at the start of each line; *at_line_start carries where the last call ended.
void log_write_stamped(Log* log, const char* bytes, DWORD count, bool* at_line_start);

// Appends "==== <local date, time and UTC offset> " and `text`, then a line
// end. `on_new_line` starts it on a line of its own after a transcript, whose
// last line need not end.
void log_mark(Log* log, const char* text, bool on_new_line);

}  // namespace service
