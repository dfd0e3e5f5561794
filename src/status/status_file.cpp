#include "status/status_file.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "file_names.h"
#include "status/status_json.h"
#include "net/net.h"

namespace lab {

#ifdef _WIN32
const char kDefaultStatusShown[] = "%ProgramData%\\station\\status.json";

bool default_status_file(char* path, std::size_t size) {
    wchar_t data[MAX_PATH];
    char folder[4 * MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data) != S_OK ||
        WideCharToMultiByte(CP_UTF8, 0, data, -1, folder, sizeof folder, nullptr, nullptr) <= 0)
        return false;
    const int n = std::snprintf(path, size, "%s\\station\\status.json", folder);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

bool process_running(long pid) {
    const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but another's
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}
#else
const char kDefaultStatusShown[] = "/run/station/status.json";

bool default_status_file(char* path, std::size_t size) {
    const int n = std::snprintf(path, size, "%s", kDefaultStatusShown);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

long own_pid() { return static_cast<long>(::getpid()); }

bool process_running(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }
#endif

void StatusWriter::changed() {
    if (changed_) return;
    changed_ = true;
    changed_at_ = net::monotonic_ms();
}

void StatusWriter::open(const char* file, const char* metrics) {
    file_ = file;
    metrics_ = metrics;
    if (file_ != nullptr && !status_page_path(file_, page_, sizeof page_)) file_ = nullptr;
    changed_ = true;
    written_once_ = false;
}

void StatusWriter::write_due(const Status& s, const Table& t, std::int64_t now_ms, bool running) {
    if (!writing()) return;
    if (!status_write_due(written_once_, changed_, now_ms - written_at_, running)) return;
    static char text[kStatusTextSize];
    const StatusMoment moment{net::wall_clock_us(), now_ms, own_pid(), running};
    written_at_ = now_ms;
    written_once_ = true;
    changed_ = false;
    long error = 0;
    const char* failing = file_;
    std::size_t len = 0;
    if (file_ != nullptr) {
        len = status_json(s, t, moment, text, sizeof text);
        if (len > 0) error = replace_file(file_, text, len);
        len = status_html(s, t, moment, kPageRefreshSeconds, text, sizeof text);
        if (len > 0 && error == 0) error = replace_file(page_, text, len);
    }
    if (metrics_ != nullptr && error == 0) {
        failing = metrics_;
        len = status_metrics(s, t, moment, text, sizeof text);
        if (len > 0) error = replace_file(metrics_, text, len);
    }
    if (error != 0 && error != failed_)
        std::printf("station: the status cannot be written to %s (error %ld); trying again each second\n", failing,
                    error);
    if (error == 0 && failed_ != 0)
        std::printf("station: the status is written to %s again\n", file_ != nullptr ? file_ : metrics_);
    failed_ = error;
    if (error != 0) {
        changed_ = true;
        changed_at_ = now_ms;
    }
}

}  // namespace lab
