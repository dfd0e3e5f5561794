// The service itself: one loop that starts station.exe with the installed
// options as a lab, the table's or a lab of one's, which serves until the
// service stops, each of its lines logged with its date and time. A lab
// that ends otherwise is started again 30 s after a failure. The loop is
// the service's own: a run that ends is no failure of the service. Options
// that a run refuses are: they will not mend themselves, so the service
// stops, says why in its log and reports a non-zero exit code.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "config_rules.h"
#include "net/net.h"
#include "winservice/common.h"
#include "winservice/event_log.h"
#include "winservice/log.h"
#include "winservice/service.h"

namespace service {

namespace {

SERVICE_STATUS_HANDLE status_handle;
SERVICE_STATUS status;
HANDLE stop_event;
HANDLE job;  // holds the running child, so that a stop ends it at once
wchar_t child_line[kCommandLineSize];
bool has_table;  // a table's lab, which a paramchange reloads; else a lab of one
wchar_t child_line_copy[kCommandLineSize];  // CreateProcessW may write into its command line
DWORD start_error;                          // why the last run could not start
// Room for the longest line a run writes: a refused table's, with its path
// and the field shown.
constexpr std::size_t kRunLineSize = 5120;
char last_line[kRunLineSize];               // the last line a run wrote: a failure's reason
char reported[kRunLineSize];                // the failure last reported, until a run succeeds
wchar_t table_path[kParameterSize];         // a lab's table, as its options name it
// What a lab's child heeds, as a console lab heeds Ctrl+C and SIGHUP: a stop,
// which lets it name what it drops before it ends, and a reload of its table.
HANDLE child_stop;
HANDLE child_reload;
HANDLE child_resume;  // a resume from sleep or hibernation: the lab's clock is not to be trusted until synchronised
HANDLE child_ended;  // set while no run is going
// A lab's stop waits this long for the lab to end on its own.
constexpr DWORD kLabStopMs = 1500;

// The status is reported from the control handler's thread and from the
// service's own: one at a time.
SRWLOCK status_lock = SRWLOCK_INIT;

// `exit_code` is a service-specific code when it is not NO_ERROR.
void report(DWORD state, DWORD exit_code = NO_ERROR) {
    AcquireSRWLockExclusive(&status_lock);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // A lab reads its table again at a paramchange; a lab of one's options
    // change with an install, which restarts it.
    const DWORD reload = has_table ? SERVICE_ACCEPT_PARAMCHANGE : 0;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT | reload
                                 : 0;
    status.dwWin32ExitCode = exit_code == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit_code;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = pending ? 2000 : 0;
    SetServiceStatus(status_handle, &status);
    ReleaseSRWLockExclusive(&status_lock);
}

bool stopping() { return WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0; }

// A lab's stop: the run ends once it has ended on its own, or at kLabStopMs.
HANDLE lab_stop_wait;
void CALLBACK end_run(void*, BOOLEAN) { TerminateJobObject(job, 1); }

// The handler returns at once: what a stop waits for is waited for elsewhere.
DWORD WINAPI control(DWORD code, DWORD event, void*, void*) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            report(SERVICE_STOP_PENDING);
            // A lab names what it drops as it ends: it is given the time to.
            // The wait is registered before the stop is seen, so that the
            // service's end can wait for it in turn; and the stop is seen
            // before any run is ended, so that its end is not taken for a
            // failure.
            const bool lab_waits = lab_stop_wait == nullptr &&
                                   RegisterWaitForSingleObject(&lab_stop_wait, child_ended, end_run, nullptr,
                                                               kLabStopMs, WT_EXECUTEONLYONCE);
            SetEvent(stop_event);
            if (lab_waits)
                SetEvent(child_stop);
            else
                TerminateJobObject(job, 1);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_PARAMCHANGE:
            if (!has_table) return ERROR_CALL_NOT_IMPLEMENTED;
            SetEvent(child_reload);
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT:
            if (resumed(event)) SetEvent(child_resume);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The child's command line: this program and the options kept in the
// service's Parameters key, each as --option=VALUE so that no value can be
// taken for an option; without a table, a lab of one. False with the reason
// in `why`.
bool build_child_line(char* why, std::size_t size) {
    wchar_t self[MAX_PATH];
    const DWORD self_len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    child_line[0] = L'\0';
    if (self_len == 0 || self_len >= MAX_PATH || !append_argument(child_line, kCommandLineSize, self)) {
        std::snprintf(why, size, "the service's own program path is unknown (error %lu)", GetLastError());
        return false;
    }
    HKEY key;
    const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key);
    if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) {
        std::snprintf(why, size, "its options in HKLM\\%s cannot be read (error %ld)", narrow(kParametersKey), opened);
        return false;
    }
    // No key: the built-in configuration.
    for (int i = 0; opened == ERROR_SUCCESS && i < config::kValueCount; ++i) {
        const config::Row& row = config::kRows[i];
        wchar_t value[kParameterSize];
        DWORD bytes = sizeof value;
        const LONG result = RegGetValueW(key, nullptr, widen(row.registry), RRF_RT_REG_SZ, nullptr, value, &bytes);
        if (result == ERROR_FILE_NOT_FOUND) continue;
        if (row.rule == config::Rule::kTable && result == ERROR_SUCCESS) {
            has_table = true;
            std::swprintf(table_path, kParameterSize, L"%ls", value);
        }
        wchar_t arg[kParameterSize + 32];
        const int n = result == ERROR_SUCCESS
                          ? std::swprintf(arg, sizeof arg / sizeof arg[0], L"%ls=%ls", widen(row.option), value)
                          : -1;
        if (n < 0 || !append_argument(child_line, kCommandLineSize, arg)) {
            std::snprintf(why, size,
                          "its option %s in HKLM\\%s is not text of at most %d characters (error %ld)",
                          row.registry, narrow(kParametersKey), kParameterSize - 1, result);
            RegCloseKey(key);
            return false;
        }
    }
    // The lab's choices kept there, each made by its option alone.
    for (int c = 0; opened == ERROR_SUCCESS && c < config::kChoiceCount; ++c) {
        wchar_t value[8];
        DWORD bytes = sizeof value;
        if (RegGetValueW(key, nullptr, widen(config::kChoices[c].registry), RRF_RT_REG_SZ, nullptr, value, &bytes) ==
                ERROR_SUCCESS &&
            std::wcscmp(value, L"1") == 0 &&
            !append_argument(child_line, kCommandLineSize, widen(config::kChoices[c].option))) {
            std::snprintf(why, size, "its command line is too long");
            RegCloseKey(key);
            return false;
        }
    }
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
    // Without a table, the one instrument of the options is served as a lab
    // too: it answers its time requests and has a status. Its status and
    // its metrics go beside the log, in the folder only the service and
    // administrators may write.
    wchar_t folder[MAX_PATH], arg[MAX_PATH + 48];
    if (!has_table && !append_argument(child_line, kCommandLineSize, L"--lab-of-one")) {
        std::snprintf(why, size, "its command line is too long");
        return false;
    }
    wchar_t metrics[MAX_PATH + 48];
    if (!log_folder(folder, MAX_PATH) ||
        std::swprintf(arg, sizeof arg / sizeof arg[0], L"--status-file=%ls\\status.json", folder) < 0 ||
        !append_argument(child_line, kCommandLineSize, arg) ||
        std::swprintf(metrics, sizeof metrics / sizeof metrics[0], L"--metrics-file=%ls\\station.prom", folder) < 0 ||
        !append_argument(child_line, kCommandLineSize, metrics)) {
        std::snprintf(why, size, "the folder of its status is unknown");
        return false;
    }
    return true;
}

// Follows a run's output `line` by `line`, keeping the last one that holds
// something in last_line (a failure's message may have no line end), and
// reporting a reload that a lab refused, or a clock it says is not
// synchronised.
void keep_last_line(const char* bytes, DWORD count, char* line, std::size_t* len) {
    static constexpr char kRefusedReload[] = "table not reloaded: ";
    static constexpr char kClockNotSynchronised[] = "station: WARNING: this computer's clock is not synchronised";
    for (DWORD i = 0; i < count; ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            // A reload that left the old table serving, and a clock that is
            // not kept synchronised: a warning each.
            if (std::strncmp(line, kRefusedReload, sizeof kRefusedReload - 1) == 0 ||
                std::strncmp(line, kClockNotSynchronised, sizeof kClockNotSynchronised - 1) == 0)
                report_event(EventKind::kWarning, line);
            *len = 0;
            line[0] = '\0';
        } else if (c != '\r' && *len + 1 < sizeof last_line) {
            line[(*len)++] = c;
            line[*len] = '\0';
            std::memcpy(last_line, line, *len + 1);
        }
    }
}

// What a run's output goes through on its way into the log.
struct RunOutput {
    Log* log;
    bool at_line_start;
    char line[sizeof last_line];
    std::size_t line_len;
};

void take_run_output(void* context, const char* chunk, DWORD got) {
    RunOutput& out = *static_cast<RunOutput*>(context);
    log_write_stamped(out.log, chunk, got, &out.at_line_start);
    keep_last_line(chunk, got, out.line, &out.line_len);
}

void run_started(void*) {
    ResetEvent(child_ended);
    if (stopping()) TerminateJobObject(job, 1);  // a stop that came before the job held it
}

// One run, its output into the log. Its exit status, or -1 if it did not start.
long run_once(Log* log) {
    static RunOutput out;
    out = RunOutput{log, true, "", 0};
    last_line[0] = '\0';
    std::memcpy(child_line_copy, child_line, sizeof child_line);
    const long code =
        run_child(child_line_copy, job, ChildHost{take_run_output, run_started, &out, kLabPriorityClass}, &start_error);
    SetEvent(child_ended);
    return code;
}

// Names `event` to the children in the environment variable `variable`.
bool hand_down(const wchar_t* variable, HANDLE event) {
    wchar_t value[32];
    std::swprintf(value, sizeof value / sizeof value[0], L"%llu",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));
    return SetEnvironmentVariableW(variable, value) != 0;
}

// A failed run's reason, as an error event: once until it changes or a run
// succeeds, so that a fault that lasts costs one event, not one a minute.
void report_failure(const char* end) {
    if (std::strcmp(last_line, reported) == 0) return;
    std::snprintf(reported, sizeof reported, "%s", last_line);
    char text[sizeof last_line + 600];
    std::snprintf(text, sizeof text, "%s (%s)%s", last_line[0] != '\0' ? last_line : "a run failed", end,
                  failure_hint(last_line));
    report_event(EventKind::kFailed, text);
}

void WINAPI service_main(DWORD, LPWSTR*) {
    status_handle = RegisterServiceCtrlHandlerExW(kName, control, nullptr);
    if (status_handle == nullptr) return;
    report(SERVICE_START_PENDING);
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    const bool job_ready =
        job != nullptr && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    wchar_t folder[MAX_PATH];
    const bool have_folder = log_folder(folder, MAX_PATH);

    // Handed down to a lab's child by their handles in its environment.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    child_stop = CreateEventW(&inherited, TRUE, FALSE, nullptr);
    child_reload = CreateEventW(&inherited, FALSE, FALSE, nullptr);
    child_resume = CreateEventW(&inherited, FALSE, FALSE, nullptr);
    child_ended = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    const bool events_ready = child_stop != nullptr && child_reload != nullptr && child_resume != nullptr &&
                              child_ended != nullptr && hand_down(net::kHostStopVariable, child_stop) &&
                              hand_down(net::kHostReloadVariable, child_reload) &&
                              hand_down(net::kHostResumeVariable, child_resume);

    char why[512] = "";
    DWORD cannot_start = kOptionsRefused;
    if (stop_event == nullptr || !job_ready || !events_ready) {
        std::snprintf(why, sizeof why, "the service cannot hold its runs in a job (error %lu)", GetLastError());
        cannot_start = kCannotBegin;
    }
    const bool ready = why[0] == '\0' && build_child_line(why, sizeof why);
    if (!ready) {
        // It cannot begin: the reason goes to the log, and the exit code to
        // the service manager.
        Log log{};
        if (have_folder) log_open(&log, folder);
        char line[600];
        std::snprintf(line, sizeof line, "the service cannot start: %s", why);
        log_mark(&log, line, false);
        log_close(&log);
        report_event(EventKind::kFailed, line);
        if (job != nullptr) CloseHandle(job);
        report(SERVICE_STOPPED, cannot_start);
        return;
    }
    report(SERVICE_RUNNING);
    char started[4 * MAX_PATH + 200];  // a path in UTF-8: up to 3 bytes a UTF-16 unit
    std::snprintf(started, sizeof started, "the service started: it serves %s; its log is %s\\station.log",
                  has_table ? "a table of instruments until it stops" : "its instrument as a lab of one until it stops",
                  have_folder ? narrow(folder) : "(no folder)");
    report_event(EventKind::kStarted, started);

    DWORD exit_code = NO_ERROR;
    while (!stopping()) {
        Log log{};
        if (have_folder) log_open(&log, folder);
        log_mark(&log, "run started", false);
        const long code = run_once(&log);
        const DWORD wait = code == 0 ? kAfterServedMs : kAfterFailedMs;
        char end[200 + 6 * kParameterSize];  // the table's path twice, in UTF-8
        char code_text[16];
        exit_status_text(code, code_text);
        if (stopping())
            std::snprintf(end, sizeof end, "run stopped: the service is stopping");
        else if (code == -1)
            std::snprintf(end, sizeof end, "run could not start (error %lu); the next starts in %lu s", start_error,
                          wait / 1000);
        else if (code == static_cast<long>(kOptionsRefused) && has_table)
            std::snprintf(end, sizeof end,
                          "run ended with exit status 2: its table or options are refused, as it says above; the "
                          "service stops until they are put right: correct %s (station.exe --check --instruments "
                          "\"%s\" checks it), then sc.exe start station",
                          narrow(table_path), narrow(table_path));
        else if (code == static_cast<long>(kOptionsRefused))
            std::snprintf(end, sizeof end,
                          "run ended with exit status 2: its options are refused, as it says above; the service "
                          "stops until they are put right with station.exe --install-service [options]");
        else
            std::snprintf(end, sizeof end, "run ended with exit status %s; the next starts in %lu s", code_text,
                          wait / 1000);
        log_mark(&log, end, true);
        log_close(&log);
        if (code == 0) reported[0] = '\0';
        if (code != 0 && !stopping()) report_failure(end);
        if (code == static_cast<long>(kOptionsRefused) && !stopping()) {
            exit_code = kOptionsRefused;
            break;
        }
        if (WaitForSingleObject(stop_event, wait) == WAIT_OBJECT_0) break;
    }
    if (lab_stop_wait != nullptr) UnregisterWaitEx(lab_stop_wait, INVALID_HANDLE_VALUE);  // its end_run done
    CloseHandle(job);
    report_event(EventKind::kStopped, exit_code == NO_ERROR ? "the service stopped"
                                                            : "the service stopped: its options are refused");
    report(SERVICE_STOPPED, exit_code);
}

}  // namespace

int run_service(int argc, char**) {
    // The options come from the service's registry key, not the command line.
    if (argc > 2) {
        std::fprintf(stderr,
                     "station: --service takes no other argument: the service's options are in HKLM\\%s "
                     "(station --help shows the usage)\n",
                     narrow(kParametersKey));
        return 2;
    }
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
