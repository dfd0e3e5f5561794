// The Windows Installer package's custom actions. The check of the values
// runs station.exe's own code inside this DLL; the install and the removal
// run the installed station.exe. So the package and --install-service are
// one mechanism under one set of rules, and every line the tool prints goes
// into the install log, where a refused value shows in the tool's own words.
// Windows only.
//
// The actions' data, set by the package: the folder of the station.exe to
// run, then the service's start type and the configuration's values, in
// the order msi/fields.h reads them.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "file_names.h"
#include "msi/fields.h"
#include "winservice/common.h"
#include "winservice/service.h"

namespace {

// One line of UTF-8 text (station.exe's output, a path in it included)
// into the install log.
void log_line(MSIHANDLE install, const char* text) {
    static wchar_t wide[8192];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, sizeof wide / sizeof wide[0]) == 0)
        std::swprintf(wide, sizeof wide / sizeof wide[0], L"%hs", text);
    const MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, L"[1]");
    MsiRecordSetStringW(record, 1, wide);
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

// A child's output, cut into the install log's lines.
struct LoggedLines {
    MSIHANDLE install;
    char line[4096];
    std::size_t used;
};

void take_output(void* context, const char* chunk, DWORD got) {
    LoggedLines& out = *static_cast<LoggedLines*>(context);
    for (DWORD i = 0; i < got; ++i) {
        if (chunk[i] == '\r') continue;
        if (chunk[i] != '\n' && out.used < sizeof out.line - 1) {
            out.line[out.used++] = chunk[i];
            continue;
        }
        if (chunk[i] != '\n') continue;  // a longer line is cut
        out.line[out.used] = '\0';
        log_line(out.install, out.line);
        out.used = 0;
    }
}

// Runs `command` without a window, each line of its output into the log.
// Its exit status, or -1 if it did not start.
long run_logged(MSIHANDLE install, wchar_t* command) {
    static LoggedLines out;
    out.install = install;
    out.used = 0;
    DWORD error = 0;
    const long code = service::run_child(command, nullptr, service::ChildHost{take_output, nullptr, &out}, &error);
    if (out.used > 0) {
        out.line[out.used] = '\0';
        log_line(install, out.line);
    }
    return code;
}

// The deferred action's data, as the package set it; empty if unreadable.
const wchar_t* action_data(MSIHANDLE install) {
    static wchar_t data[msi::kCommandSize];
    DWORD len = msi::kCommandSize;
    if (MsiGetPropertyW(install, L"CustomActionData", data, &len) != ERROR_SUCCESS) data[0] = L'\0';
    return data;
}

// Runs station.exe as the data and the command ask; its exit status, or -1.
long run_station(MSIHANDLE install, const wchar_t* data, msi::Command command_asked) {
    static wchar_t command[msi::kCommandSize];
    if (!msi::command_line(data, command_asked, command, msi::kCommandSize)) {
        log_line(install, "station: the package's data for station.exe cannot be read");
        return -1;
    }
    char shown[2 * msi::kCommandSize];
    if (WideCharToMultiByte(CP_UTF8, 0, command, -1, shown, sizeof shown, nullptr, nullptr) > 0) {
        char heading[sizeof shown + 16];
        std::snprintf(heading, sizeof heading, "station: running %s", shown);
        log_line(install, heading);
    }
    // The installed station.exe changes the package's service for the
    // package alone: this says it is the package that asks.
    SetEnvironmentVariableW(service::kByPackageVariable, L"1");
    const long status = run_logged(install, command);
    SetEnvironmentVariableW(service::kByPackageVariable, nullptr);
    char end[96];
    std::snprintf(end, sizeof end, "station: station.exe ended with status %ld", status);
    log_line(install, end);
    return status;
}

// The package's public values, each at most kParameterSize - 1 characters
// as the service keeps them.
constexpr const wchar_t* kPublic[] = {L"START_TYPE",         L"STATION_ADDRESS", L"INSTRUMENT_ADDRESS",
                                      L"INSTRUMENT_MAC",     L"INSTRUMENT_NAME", L"INSTRUMENTS"};

// The public property `name` into `value` (kParameterSize characters). One
// longer than that is said, naming the property and its length: false.
bool read_public(MSIHANDLE install, const wchar_t* name, wchar_t (&value)[service::kParameterSize]) {
    DWORD len = service::kParameterSize;
    const UINT got = MsiGetPropertyW(install, name, value, &len);
    if (got == ERROR_SUCCESS) return true;
    char line[160];
    if (got == ERROR_MORE_DATA)
        std::snprintf(line, sizeof line, "station: %ls is %lu characters long: no value of the service is longer than %d",
                      name, len, service::kParameterSize - 1);
    else
        std::snprintf(line, sizeof line, "station: %ls cannot be read (error %u)", name, got);
    log_line(install, line);
    value[0] = L'\0';
    return false;
}

// Only SYSTEM, administrators and the folder's owner (whoever installs,
// elevated or not) may change the unpacked program: nobody else can put one
// of their own in its place.
constexpr wchar_t kUnpackedRights[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

// A new folder of the temporary folder, PREFIX, the process and the time,
// with kUnpackedRights: never one found there. Its path into `folder`,
// without a final backslash. kUnnamed when no such path or rights can be
// had; kNotMade when the folder cannot be made (GetLastError says why).
enum class Private { kMade, kUnnamed, kNotMade };
Private make_private_folder(const wchar_t* prefix, wchar_t (&folder)[MAX_PATH]) {
    wchar_t temp[MAX_PATH];
    PSECURITY_DESCRIPTOR rights = nullptr;
    const DWORD temp_len = GetTempPathW(MAX_PATH, temp);
    if (temp_len == 0 || temp_len >= MAX_PATH ||
        std::swprintf(folder, MAX_PATH, L"%ls%ls%lu-%llu", temp, prefix, GetCurrentProcessId(),
                      static_cast<unsigned long long>(GetTickCount64())) < 0 ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(kUnpackedRights, SDDL_REVISION_1, &rights, nullptr))
        return Private::kUnnamed;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, rights, FALSE};
    const bool made = CreateDirectoryW(folder, &attributes);
    const DWORD error = GetLastError();
    LocalFree(rights);
    SetLastError(error);
    return made ? Private::kMade : Private::kNotMade;
}

// The folders of the table's staged copies are named so.
constexpr wchar_t kStagedFolder[] = L"station-table-";

// Removes the table's staged copy that `data` names, and its folder.
void remove_staged_table(const wchar_t* data) {
    wchar_t table[MAX_PATH];
    if (!msi::table_field(data, table, MAX_PATH) || std::wcsstr(table, kStagedFolder) == nullptr) return;
    DeleteFileW(table);
    if (wchar_t* slash = std::wcsrchr(table, L'\\')) {
        *slash = L'\0';
        RemoveDirectoryW(table);
    }
}

// Runs station.exe's check of `command` (--install-service --check and the
// values) in this process: its own code, linked into this DLL, with what it
// prints sent to a file of a private folder and from there into the log.
// Nothing is unpacked or run from the temporary folder, where WDAC or
// AppLocker rules may forbid programs. Its exit status, or -1.
long check_here(MSIHANDLE install, const wchar_t* command) {
    static wchar_t folder[MAX_PATH], output[MAX_PATH];
    int argc = 0;
    char** argv = nullptr;
    if (!utf8_arguments_of(command, &argc, &argv) || argc < 2) {
        log_line(install, "station: the package's data for the check cannot be read");
        return -1;
    }
    if (make_private_folder(L"station-check-", folder) != Private::kMade ||
        std::swprintf(output, MAX_PATH, L"%ls\\check.txt", folder) < 0) {
        char why[96];
        std::snprintf(why, sizeof why, "station: no folder for the check's output (error %lu)", GetLastError());
        log_line(install, why);
        RemoveDirectoryW(folder);
        return -1;
    }
    const int file = _wopen(output, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    long status = -1;
    if (file >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved_out = _dup(1), saved_err = _dup(2);
        _dup2(file, 1);
        _dup2(file, 2);
        std::clearerr(stdout);
        std::clearerr(stderr);
        status = service_command(argc, argv);
        std::fflush(stdout);
        std::fflush(stderr);
        for (const int fd : {1, 2}) {
            const int saved = fd == 1 ? saved_out : saved_err;
            if (saved >= 0) {
                _dup2(saved, fd);
                _close(saved);
            } else {
                _close(fd);  // there was none: none is left
            }
        }
        static LoggedLines out;
        out.install = install;
        out.used = 0;
        static char chunk[4096];
        _lseek(file, 0, SEEK_SET);
        for (int got = _read(file, chunk, sizeof chunk); got > 0; got = _read(file, chunk, sizeof chunk))
            take_output(&out, chunk, static_cast<DWORD>(got));
        if (out.used > 0) {
            out.line[out.used] = '\0';
            log_line(install, out.line);
        }
        _close(file);
    }
    DeleteFileW(output);
    RemoveDirectoryW(folder);
    return status;
}

}  // namespace

// Before anything changes: the values checked as an install would take them,
// by the package's own station.exe code. A refused value ends the install
// here, so that an upgrade refused leaves the installed version and its
// service as they were (the older version is removed before the newer
// installs).
extern "C" __declspec(dllexport) UINT __stdcall CheckValues(MSIHANDLE install) {
    static wchar_t values[msi::kCommandSize], data[msi::kCommandSize], command[msi::kCommandSize];
    static wchar_t value[service::kParameterSize];
    for (const wchar_t* name : kPublic)
        if (!read_public(install, name, value)) return ERROR_INSTALL_FAILURE;
    DWORD len = msi::kCommandSize;
    long status = -1;
    // The command line as the install's, with a folder of no consequence:
    // no program is run.
    if (MsiGetPropertyW(install, L"CheckValues", values, &len) != ERROR_SUCCESS ||
        std::swprintf(data, msi::kCommandSize, L".\\%ls", values) < 0 ||
        !msi::command_line(data, msi::Command::kCheck, command, msi::kCommandSize)) {
        log_line(install, "station: the package's data for the check cannot be read");
    } else {
        char shown[2 * msi::kCommandSize];
        if (WideCharToMultiByte(CP_UTF8, 0, command, -1, shown, sizeof shown, nullptr, nullptr) > 0) {
            const char* arguments = std::strstr(shown, "--install-service");
            char heading[sizeof shown + 80];
            std::snprintf(heading, sizeof heading, "station: checking the values here, as station.exe would: %s",
                          arguments != nullptr ? arguments : shown);
            log_line(install, heading);
        }
        status = check_here(install, command);
        char end[96];
        std::snprintf(end, sizeof end, "station: the check ended with status %ld", status);
        log_line(install, end);
    }
    if (status != 0) remove_staged_table(data);  // the install ends here
    return status == 0 ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// First of all: the table, by its full path, copied as the installing user
// reads it (a mapped drive included) to a new folder of the temporary
// folder, and INSTRUMENTS naming that copy from then on. The check reads the
// copy, and so does the install, which runs as SYSTEM: a table that passes
// the check cannot fail the install for want of a drive. A relative path is
// refused: the installer's service reads it from a folder of its own, not
// the one msiexec was started in.
extern "C" __declspec(dllexport) UINT __stdcall StageTable(MSIHANDLE install) {
    static wchar_t table[service::kParameterSize], folder[MAX_PATH], staged[MAX_PATH];
    if (!read_public(install, L"INSTRUMENTS", table)) return ERROR_INSTALL_FAILURE;
    if (table[0] == L'\0') return ERROR_SUCCESS;  // no table
    char line[8 * MAX_PATH + 160];
    if (!msi::is_full_path(table)) {
        std::snprintf(line, sizeof line,
                      "station: INSTRUMENTS \"%s\": expected the full path of the table, such as "
                      "C:\\lab\\instruments.txt: the installer reads it from a folder of its own",
                      service::narrow(table));
        log_line(install, line);
        return ERROR_INSTALL_FAILURE;
    }
    const bool good = make_private_folder(kStagedFolder, folder) == Private::kMade &&
                      std::swprintf(staged, MAX_PATH, L"%ls\\instruments.txt", folder) > 0 &&
                      CopyFileW(table, staged, TRUE);
    if (!good || MsiSetPropertyW(install, L"INSTRUMENTS", staged) != ERROR_SUCCESS) {
        const DWORD error = GetLastError();
        std::snprintf(line, sizeof line, "station: INSTRUMENTS \"%s\" cannot be read (error %lu)", service::narrow(table), error);
        log_line(install, line);
        DeleteFileW(staged);
        RemoveDirectoryW(folder);
        return ERROR_INSTALL_FAILURE;
    }
    std::snprintf(line, sizeof line, "station: the table %s, as read now, is installed from %s", service::narrow(table), service::narrow(staged));
    log_line(install, line);
    return ERROR_SUCCESS;
}

// Right after the search of the service's key: each kept value as it was
// stored, so that a name such as "#lab01" is not read back as "##lab01" by
// the next upgrade or repair.
extern "C" __declspec(dllexport) UINT __stdcall UnescapeKept(MSIHANDLE install) {
    static constexpr const wchar_t* kKept[] = {L"KEPT_STATION_ADDRESS", L"KEPT_INSTRUMENT_ADDRESS",
                                               L"KEPT_INSTRUMENT_MAC", L"KEPT_INSTRUMENT_NAME", L"KEPT_INSTRUMENTS"};
    static wchar_t value[msi::kCommandSize];
    for (const wchar_t* property : kKept) {
        DWORD len = msi::kCommandSize;
        if (MsiGetPropertyW(install, property, value, &len) == ERROR_SUCCESS && msi::unescape_raw_string(value) &&
            MsiSetPropertyW(install, property, value) != ERROR_SUCCESS)
            return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

// Installs or updates the service with the package's values; a value that
// the tool refuses fails the install, which rolls back.
extern "C" __declspec(dllexport) UINT __stdcall InstallService(MSIHANDLE install) {
    const wchar_t* data = action_data(install);
    const long status = run_station(install, data, msi::Command::kInstall);
    remove_staged_table(data);
    switch (msi::after_install(status)) {
        case msi::AfterInstall::kDone:
            return ERROR_SUCCESS;
        case msi::AfterInstall::kNotStarted:
            // After an upgrade the older version is gone: a service with its
            // values that Windows starts at the next boot serves; none would not.
            log_line(install, "station: the service is installed with its values but did not start now, as "
                              "station.exe said above");
            return ERROR_SUCCESS;
        case msi::AfterInstall::kRefused:
            return ERROR_INSTALL_FAILURE;
        case msi::AfterInstall::kUndo:
            break;
    }
    // A failure past the checks may have left the service half made: the
    // files go back, so the service goes too.
    run_station(install, data, msi::Command::kUninstall);
    return ERROR_INSTALL_FAILURE;
}

// Removes the service, its options and its firewall rule; the package
// removes the files.
extern "C" __declspec(dllexport) UINT __stdcall UninstallService(MSIHANDLE install) {
    run_station(install, action_data(install), msi::Command::kUninstall);
    return ERROR_SUCCESS;  // a service already gone is no reason to keep the package
}
