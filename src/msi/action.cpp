// The Windows Installer package's custom actions. Each runs the installed
// station.exe, so that the package and --install-service are one mechanism
// under one set of rules, and passes every line it prints into the install
// log, where a refused value shows in the tool's own words. Windows only.
//
// The deferred actions' data, set by the package: the install folder, then
// the station address, the instrument's address and MAC, the table, and
// last the instrument's name, which alone may hold the separator "|".
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "msi/fields.h"

namespace {

// One line into the install log.
void log_line(MSIHANDLE install, const char* text) {
    const MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringA(record, 0, "[1]");
    MsiRecordSetStringA(record, 1, text);
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

// Runs `command` without a window, each line of its output into the log.
// Its exit status, or -1 if it did not start.
long run_logged(MSIHANDLE install, wchar_t* command) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return -1;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    CloseHandle(write_end);  // the child's copy is the only one left: its end ends the reading
    if (!started) {
        CloseHandle(read_end);
        return -1;
    }
    static char line[4096];
    std::size_t used = 0;
    char chunk[1024];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (chunk[i] == '\r') continue;
            if (chunk[i] != '\n' && used < sizeof line - 1) {
                line[used++] = chunk[i];
                continue;
            }
            if (chunk[i] != '\n') continue;  // a longer line is cut
            line[used] = '\0';
            log_line(install, line);
            used = 0;
        }
    }
    if (used > 0) {
        line[used] = '\0';
        log_line(install, line);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(read_end);
    return static_cast<long>(code);
}

// The deferred action's data, as the package set it.
bool action_data(MSIHANDLE install, wchar_t* data, DWORD size) {
    DWORD len = size;
    return MsiGetPropertyW(install, L"CustomActionData", data, &len) == ERROR_SUCCESS;
}

// Runs station.exe as the data asks; its exit status, or -1.
long run_station(MSIHANDLE install, bool installing) {
    static wchar_t data[msi::kCommandSize], command[msi::kCommandSize];
    if (!action_data(install, data, msi::kCommandSize) ||
        !msi::command_line(data, installing, command, msi::kCommandSize)) {
        log_line(install, "station: the package's data for station.exe cannot be read");
        return -1;
    }
    char shown[2 * msi::kCommandSize];
    if (WideCharToMultiByte(CP_ACP, 0, command, -1, shown, sizeof shown, nullptr, nullptr) > 0) {
        char heading[sizeof shown + 16];
        std::snprintf(heading, sizeof heading, "station: running %s", shown);
        log_line(install, heading);
    }
    const long status = run_logged(install, command);
    char end[96];
    std::snprintf(end, sizeof end, "station: station.exe ended with status %ld", status);
    log_line(install, end);
    return status;
}

// A usage error: the values were refused before anything changed.
constexpr long kRefused = 2;

}  // namespace

// Installs or updates the service with the package's values; a value that
// the tool refuses fails the install, which rolls back.
extern "C" __declspec(dllexport) UINT __stdcall InstallService(MSIHANDLE install) {
    const long status = run_station(install, true);
    if (status == 0) return ERROR_SUCCESS;
    // A failure past the checks may have left the service half made: the
    // files go back, so the service goes too.
    if (status != kRefused) run_station(install, false);
    return ERROR_INSTALL_FAILURE;
}

// Removes the service, its options and its firewall rule; the package
// removes the files.
extern "C" __declspec(dllexport) UINT __stdcall UninstallService(MSIHANDLE install) {
    run_station(install, false);
    return ERROR_SUCCESS;  // a service already gone is no reason to keep the package
}
