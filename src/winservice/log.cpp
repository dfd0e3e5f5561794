#include "winservice/log.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "winservice/common.h"

namespace service {

namespace {

bool is_open(const Log* log) { return log->file != nullptr && log->file != INVALID_HANDLE_VALUE; }

HANDLE open_for_append(const wchar_t* path) {
    // Others may read it, and it may be moved aside, while it is open.
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void rotate(Log* log) {
    CloseHandle(log->file);
    MoveFileExW(log->path, log->old_path, MOVEFILE_REPLACE_EXISTING);
    log->file = open_for_append(log->path);
}

// The local date and time, as every line that the service writes begins.
void now_text(char* text, std::size_t size) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::snprintf(text, size, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
}

}  // namespace

bool log_open(Log* log, const wchar_t* folder) {
    std::swprintf(log->path, MAX_PATH, L"%ls\\station.log", folder);
    std::swprintf(log->old_path, MAX_PATH, L"%ls\\station.old.log", folder);
    CreateDirectoryW(folder, nullptr);
    log->file = open_for_append(log->path);
    return is_open(log);
}

void log_close(Log* log) {
    if (is_open(log)) CloseHandle(log->file);
    log->file = nullptr;
}

void log_write(Log* log, const char* bytes, DWORD count) {
    if (!is_open(log)) return;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(log->file, &size) && size.QuadPart > 0 && size.QuadPart + count > kLogLimit) rotate(log);
    if (!is_open(log)) return;
    DWORD written = 0;
    WriteFile(log->file, bytes, count, &written, nullptr);
}

void log_write_stamped(Log* log, const char* bytes, DWORD count, bool* at_line_start) {
    DWORD done = 0;
    while (done < count) {
        if (*at_line_start) {
            char stamp[32];
            now_text(stamp, sizeof stamp);
            log_write(log, stamp, static_cast<DWORD>(std::strlen(stamp)));
            log_write(log, " ", 1);
        }
        const void* end = std::memchr(bytes + done, '\n', count - done);
        const DWORD line = end == nullptr ? count - done : static_cast<DWORD>(static_cast<const char*>(end) - bytes) + 1 - done;
        log_write(log, bytes + done, line);
        done += line;
        *at_line_start = end != nullptr;
    }
}

void log_mark(Log* log, const char* text, bool on_new_line) {
    char stamp[32];
    now_text(stamp, sizeof stamp);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s==== %s %s\r\n", on_new_line ? "\r\n" : "", stamp, text);
    if (n > 0) log_write(log, line, static_cast<DWORD>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
}

}  // namespace service
