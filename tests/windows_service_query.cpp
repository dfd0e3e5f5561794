// For the tests under Wine, whose sc cannot show a service's configuration:
// prints what the system holds of the service "station", read through its
// own APIs, one "key: value" a line: the service manager's configuration and
// state, the options in the service's registry key, the log folder's owner
// and rights, its event source, and whether its program is queued for
// deletion at the next restart. Exit 0, or 3 when the service is not installed.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

const char* start_type(DWORD type) {
    switch (type) {
        case SERVICE_AUTO_START: return "automatic";
        case SERVICE_DEMAND_START: return "manual";
        case SERVICE_DISABLED: return "disabled";
        default: return "other";
    }
}

const char* state(DWORD s) {
    switch (s) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        default: return "other";
    }
}

void print_parameters() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\station\\Parameters", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        std::printf("parameters: none\n");
        return;
    }
    // Every text value there, so that one left behind shows too.
    for (DWORD i = 0;; ++i) {
        wchar_t name[256], value[512];
        DWORD name_len = 256, bytes = sizeof value, type = 0;
        const LONG result = RegEnumValueW(key, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result == ERROR_SUCCESS && type == REG_SZ) std::printf("parameter %ls: %ls\n", name, value);
    }
    RegCloseKey(key);
}

// The owner and rights of `path`, as SDDL, on a line that begins `what`.
void print_rights(const char* what, const wchar_t* path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
        std::printf("%s rights: unknown\n", what);
        return;
    }
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        std::printf("%s rights: %ls\n", what, text);
        LocalFree(text);
    }
    LocalFree(sd);
}

void print_log_folder_rights() {
    wchar_t data[MAX_PATH], folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data) != S_OK) return;
    std::swprintf(folder, MAX_PATH, L"%ls\\station", data);
    print_rights("log folder", folder);
}

void print_pending_deletion() {
    static wchar_t data[32768];
    DWORD bytes = sizeof data - 4, type = 0;
    HKEY key;
    bool pending = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data),
                             &bytes) == ERROR_SUCCESS) {
            for (DWORD i = 0; i < bytes / sizeof(wchar_t); i += static_cast<DWORD>(std::wcslen(data + i)) + 1)
                pending = pending || _wcsicmp(data + i, L"\\??\\C:\\Program Files\\station\\station.exe") == 0;
        }
        RegCloseKey(key);
    }
    std::printf("queued for deletion: %s\n", pending ? "yes" : "no");
}

// The Application log's source "station": its message file and event types.
void print_event_source() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\station", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        std::printf("event source: none\n");
        return;
    }
    wchar_t file[MAX_PATH];
    DWORD types = 0, bytes = sizeof file;
    if (RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE*>(file), &bytes) !=
        ERROR_SUCCESS)
        file[0] = L'\0';
    bytes = sizeof types;
    RegQueryValueExW(key, L"TypesSupported", nullptr, nullptr, reinterpret_cast<BYTE*>(&types), &bytes);
    std::printf("event source: %ls, types %lu\n", file, types);
    RegCloseKey(key);
}

// What Wine's sc cannot do, asked first: --paramchange asks the service to
// read its settings again ("sc.exe control station paramchange"); --disable and
// --enable set its start type ("sc.exe config station start= disabled", "auto").
void act(const char* what) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc =
        scm != nullptr ? OpenServiceW(scm, L"station", SERVICE_PAUSE_CONTINUE | SERVICE_CHANGE_CONFIG) : nullptr;
    SERVICE_STATUS st{};
    bool done = false;
    if (svc != nullptr && std::strcmp(what, "--paramchange") == 0)
        done = ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &st);
    else if (svc != nullptr)
        done = ChangeServiceConfigW(svc, SERVICE_NO_CHANGE,
                                    std::strcmp(what, "--disable") == 0 ? SERVICE_DISABLED : SERVICE_AUTO_START,
                                    SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (done)
        std::printf("%s: accepted\n", what + 2);
    else
        std::printf("%s: error %lu\n", what + 2, GetLastError());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--rights") == 0) {
        // The rights of one file or folder, as Windows keeps them.
        wchar_t path[MAX_PATH];
        MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, path, MAX_PATH);
        print_rights("path", path);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
        // Holds the service open for a while, as services.msc left open would.
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE svc = scm != nullptr ? OpenServiceW(scm, L"station", SERVICE_QUERY_STATUS) : nullptr;
        std::printf("hold: %s\n", svc != nullptr ? "holding" : "not installed");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
        return 0;
    }
    if (argc == 2) act(argv[1]);
    print_pending_deletion();
    print_log_folder_rights();
    print_event_source();
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) {
        std::printf("error: %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE svc = OpenServiceW(scm, L"station", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    if (svc == nullptr) {
        std::printf("installed: no (error %lu)\n", GetLastError());
        return 3;
    }
    static BYTE buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    DWORD needed = 0;
    SERVICE_STATUS st{};
    if (!QueryServiceConfigA(svc, config, sizeof buffer, &needed) || !QueryServiceStatus(svc, &st)) {
        std::printf("error: %lu\n", GetLastError());
        return 1;
    }
    std::printf("installed: yes\nstart: %s\naccount: %s\ncommand: %s\ndisplay name: %s\nstate: %s\n",
                start_type(config->dwStartType), config->lpServiceStartName, config->lpBinaryPathName,
                config->lpDisplayName, state(st.dwCurrentState));
    std::printf("exit code: %lu\nservice exit code: %lu\n", st.dwWin32ExitCode, st.dwServiceSpecificExitCode);
    SERVICE_STATUS_PROCESS process{};
    DWORD bytes = 0;
    if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process), sizeof process, &bytes))
        std::printf("process: %lu\n", process.dwProcessId);
    print_parameters();
    return 0;
}
