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

void log_mark(Log* log, const char* text, bool on_new_line) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s==== %04u-%02u-%02u %02u:%02u:%02u %s\r\n", on_new_line ? "\r\n" : "",
                                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, text);
    if (n > 0) log_write(log, line, static_cast<DWORD>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
}

}  // namespace service
