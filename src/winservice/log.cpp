#include "winservice/log.h"

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "winservice/common.h"
#include "winservice/event_log.h"

namespace service {

namespace {

// A log that cannot be moved aside grows no further than this.
constexpr LONGLONG kLogHardLimit = 2 * kLogLimit;

bool is_open(const Log* log) { return log->file != nullptr && log->file != INVALID_HANDLE_VALUE; }

HANDLE open_for_append(const wchar_t* path) {
    // Others may read it, and it may be moved aside or deleted, while it is open.
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}


// Whether the open log is no longer at its path: moved away, deleted, or
// to be deleted once the last handle to it closes.
bool gone(const Log* log) {
    if (GetFileAttributesW(log->path) == INVALID_FILE_ATTRIBUTES) return true;
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(log->file, FileStandardInfo, &info, sizeof info) &&
           (info.DeletePending || info.NumberOfLinks == 0);
}

// Whether the Event Log was told that the log cannot be written, since it
// last could: once, however many runs find it so.
bool told_unwritable;

// Says so once, and the service serves on.
void tell_unwritable(const Log* log, const char* why, DWORD error) {
    if (told_unwritable) return;
    told_unwritable = true;
    char text[3 * MAX_PATH + 200];  // the path in UTF-8
    std::snprintf(text, sizeof text, "the log %s %s (error %lu); the service serves on", narrow(log->path), why, error);
    report_event(EventKind::kFailed, text);
}

// Whether the Event Log was told that the log cannot be moved aside, since
// it last could.
bool told_unmovable;

// Moves the log aside as station.old.log, each older one a place further
// and the oldest dropped, oldest first. A move that fails (a program holds
// that log open) leaves it and the newer ones where they are, said once in
// the Event Log: only the oldest is ever moved onto a file, so no log is
// lost. False when the log itself was not moved; it is open again either way.
bool rotate(Log* log) {
    CloseHandle(log->file);
    wchar_t from[MAX_PATH], to[MAX_PATH];
    bool moved = true;
    for (int n = kOldLogs; moved && n >= 1; --n) {
        log_name(log->path, n - 1, from);
        log_name(log->path, n, to);
        if (n > 1 && GetFileAttributesW(from) == INVALID_FILE_ATTRIBUTES) continue;  // no such older log
        moved = MoveFileExW(from, to, n == kOldLogs ? MOVEFILE_REPLACE_EXISTING : 0) != 0;
    }
    const DWORD error = GetLastError();
    if (!moved && !told_unmovable) {
        told_unmovable = true;
        char text[9 * MAX_PATH + 200];  // three paths in UTF-8
        std::snprintf(text, sizeof text,
                      "the log %s cannot be moved aside: %s cannot be moved to %s (error %lu), another program "
                      "may hold it open; the log grows on to twice its limit, and is moved aside once it can be",
                      narrow(log->path), narrow(from), narrow(to), error);
        report_event(EventKind::kWarning, text);
    }
    if (moved) told_unmovable = false;
    log->file = open_for_append(log->path);
    return moved;
}

// The local date and time with its offset from UTC, as every line that the
// service writes begins.
void now_text(char* text, std::size_t size) {
    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    FILETIME local_ft, utc_ft;
    SystemTimeToFileTime(&local, &local_ft);
    SystemTimeToFileTime(&utc, &utc_ft);
    const auto ticks = [](const FILETIME& f) {
        return static_cast<long long>(static_cast<ULONGLONG>(f.dwHighDateTime) << 32 | f.dwLowDateTime);
    };
    // In whole minutes: the two readings may straddle a second.
    long long minutes = (ticks(local_ft) - ticks(utc_ft) + 300000000LL) / 600000000LL;
    const char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    std::snprintf(text, size, "%04u-%02u-%02u %02u:%02u:%02u %c%02lld:%02lld", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond, sign, minutes / 60, minutes % 60);
}

}  // namespace

void log_name(const wchar_t* path, int n, wchar_t* out) {
    const std::size_t stem = std::wcslen(path) - 4;  // without ".log"
    if (n == 0)
        std::swprintf(out, MAX_PATH, L"%ls", path);
    else if (n == 1)
        std::swprintf(out, MAX_PATH, L"%.*ls.old.log", static_cast<int>(stem), path);
    else
        std::swprintf(out, MAX_PATH, L"%.*ls.old.%d.log", static_cast<int>(stem), path, n);
}

const wchar_t kRemadeLogFolderRights[] = STATION_LOG_FOLDER_DACL;

bool log_open(Log* log, const wchar_t* folder) {
    std::swprintf(log->path, MAX_PATH, L"%ls\\%ls", folder, kLogFile);
    // Deleted while the service ran: made anew with the service's rights,
    // not those ProgramData would give it, which let any user change it.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES &&
        ConvertStringSecurityDescriptorToSecurityDescriptorW(kRemadeLogFolderRights, SDDL_REVISION_1, &sd, nullptr)) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
        CreateDirectoryW(folder, &attributes);
        LocalFree(sd);
    }
    log->file = open_for_append(log->path);
    return is_open(log);
}

void log_close(Log* log) {
    if (is_open(log)) CloseHandle(log->file);
    log->file = nullptr;
}

namespace {

// Appends `head` and then `bytes`, moving the log aside first if the two
// would take it past the limit: never between them.
void append(Log* log, const char* head, DWORD head_count, const char* bytes, DWORD count) {
    if (log->path[0] == L'\0') return;  // no folder for it
    // Deleted or moved away since it was opened, or not open: made anew. A
    // handle to a deleted file would write where nobody can read.
    if (is_open(log) && gone(log)) log_close(log);
    if (!is_open(log)) log->file = open_for_append(log->path);
    if (!is_open(log)) return tell_unwritable(log, "cannot be opened", GetLastError());
    const DWORD total = head_count + count;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(log->file, &size) && size.QuadPart > 0 && size.QuadPart + total > kLogLimit && !rotate(log) &&
        size.QuadPart + total > kLogHardLimit)
        return tell_unwritable(log, "cannot be moved aside, and has reached twice its limit", GetLastError());
    if (!is_open(log)) return tell_unwritable(log, "cannot be opened", GetLastError());
    DWORD written = 0;
    if ((head_count > 0 && !WriteFile(log->file, head, head_count, &written, nullptr)) ||
        !WriteFile(log->file, bytes, count, &written, nullptr))
        return tell_unwritable(log, "cannot be written", GetLastError());
    told_unwritable = false;
}

}  // namespace

void log_write(Log* log, const char* bytes, DWORD count) { append(log, nullptr, 0, bytes, count); }

void log_write_stamped(Log* log, const char* bytes, DWORD count, bool* at_line_start) {
    DWORD done = 0;
    while (done < count) {
        char stamp[40] = "";
        if (*at_line_start) {
            now_text(stamp, sizeof stamp - 1);
            std::strcat(stamp, " ");
        }
        const void* end = std::memchr(bytes + done, '\n', count - done);
        const DWORD line = end == nullptr ? count - done : static_cast<DWORD>(static_cast<const char*>(end) - bytes) + 1 - done;
        append(log, stamp, static_cast<DWORD>(std::strlen(stamp)), bytes + done, line);
        done += line;
        *at_line_start = end != nullptr;
    }
}

void log_mark(Log* log, const char* text, bool on_new_line) {
    char stamp[40];
    now_text(stamp, sizeof stamp);
    char line[1024];
    const int n = std::snprintf(line, sizeof line, "%s==== %s %s\r\n", on_new_line ? "\r\n" : "", stamp, text);
    if (n > 0) log_write(log, line, static_cast<DWORD>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
}

}  // namespace service
