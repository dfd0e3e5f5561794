// The service itself: one loop that starts station.exe with the installed
// options as a fresh child for each run, copies its transcript into the log,
// and waits 2 s after a served instrument, 30 s after a failure. The loop is
// the service's own: a run that ends is no failure of the service.
#include <cstdio>
#include <cstring>

#include "net/service_common_windows.h"
#include "net/service_log_windows.h"
#include "net/service_windows.h"

namespace service {

namespace {

SERVICE_STATUS_HANDLE status_handle;
SERVICE_STATUS status;
HANDLE stop_event;
HANDLE job;  // holds the running child, so that a stop ends it at once
int option_count;
char** options;
wchar_t child_line[kCommandLineSize];
wchar_t child_line_copy[kCommandLineSize];  // CreateProcessW may write into its command line
DWORD start_error;                          // why the last run could not start

void report(DWORD state) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = NO_ERROR;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = pending ? 2000 : 0;
    SetServiceStatus(status_handle, &status);
}

bool stopping() { return WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0; }

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING);
            SetEvent(stop_event);
            TerminateJobObject(job, 1);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The child's command line: this program and the installed options.
bool build_child_line() {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
    child_line[0] = L'\0';
    if (!append_argument(child_line, kCommandLineSize, self)) return false;
    for (int i = 0; i < option_count; ++i) {
        wchar_t wide[1024];
        if (MultiByteToWideChar(CP_ACP, 0, options[i], -1, wide, 1024) == 0) return false;
        if (!append_argument(child_line, kCommandLineSize, wide)) return false;
    }
    return true;
}

// One run, its output into the log. Its exit status, or -1 if it did not start.
long run_once(Log* log) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return -1;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                             nullptr);

    // Both streams into one pipe, so that their lines stay in the order written.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    std::memcpy(child_line_copy, child_line, sizeof child_line);
    const BOOL started = CreateProcessW(nullptr, child_line_copy, nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    CloseHandle(write_end);  // the child's copy is the only one left: its end ends the reading
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        start_error = GetLastError();
        CloseHandle(read_end);
        return -1;
    }
    AssignProcessToJobObject(job, pi.hProcess);
    if (stopping()) TerminateProcess(pi.hProcess, 1);  // a stop that came before the job held it
    ResumeThread(pi.hThread);

    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) log_write(log, chunk, got);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(read_end);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(code);
}

void WINAPI service_main(DWORD, LPWSTR*) {
    status_handle = RegisterServiceCtrlHandlerExW(kName, control, nullptr);
    if (status_handle == nullptr) return;
    report(SERVICE_START_PENDING);
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    wchar_t folder[MAX_PATH];
    const bool have_folder = log_folder(folder, MAX_PATH);
    const bool ready = stop_event != nullptr && job != nullptr && build_child_line();
    report(SERVICE_RUNNING);

    while (ready && !stopping()) {
        Log log{};
        if (have_folder) log_open(&log, folder);
        log_mark(&log, "run started", false);
        const long code = run_once(&log);
        const DWORD wait = code == 0 ? kAfterServedMs : kAfterFailedMs;
        char end[160];
        if (stopping())
            std::snprintf(end, sizeof end, "run stopped: the service is stopping");
        else if (code == -1)
            std::snprintf(end, sizeof end, "run could not start (error %lu); the next starts in %lu s", start_error,
                          wait / 1000);
        else
            std::snprintf(end, sizeof end, "run ended with exit status %ld; the next starts in %lu s", code,
                          wait / 1000);
        log_mark(&log, end, true);
        log_close(&log);
        if (WaitForSingleObject(stop_event, wait) == WAIT_OBJECT_0) break;
    }
    if (job != nullptr) CloseHandle(job);
    report(SERVICE_STOPPED);
}

}  // namespace

int run_service(int argc, char** argv) {
    option_count = argc - 2;
    options = argv + 2;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return 0;
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::fprintf(stderr,
                     "station: --service is how the service manager starts the service: install it with "
                     "--install-service (station --help shows the usage)\n");
        return 2;
    }
    std::fprintf(stderr, "station: the service could not start (error %lu)\n", GetLastError());
    return 1;
}

}  // namespace service
