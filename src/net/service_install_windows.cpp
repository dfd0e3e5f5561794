// Installing and removing the service, as administrator: the service runs
// a copy of station.exe under Program Files (the LocalService account cannot
// read a user's folders), writes its log under the common application data
// folder, and is let in through the firewall for UDP port 67.
#include <aclapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "net/service_common_windows.h"
#include "net/service_windows.h"
#include "options.h"

namespace service {

namespace {

// The three service options. service_command dispatches on argv[1] by comparing it with these.
constexpr char kInstall[] = "--install-service";
constexpr char kUninstall[] = "--uninstall-service";
constexpr char kService[] = "--service";

// The installed command line and the netsh command line, each 32768 wide characters (64 KiB), are
// kept at namespace scope rather than on the stack.
wchar_t image[kCommandLineSize];
wchar_t netsh[kCommandLineSize];

// Wide text for the console, in the console's code page.
const char* narrow(const wchar_t* wide) {
    // There is one static buffer, so each call overwrites the text of the last; every printf here
    // passes at most one narrow() result. If the conversion fails, the text is empty.
    static char text[4 * MAX_PATH + kCommandLineSize];
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr) == 0) text[0] = '\0';
    return text;
}

// Prints why installing, updating or removing failed, with a hint for ERROR_ACCESS_DENIED, and
// returns 1 as the command's exit status.
int failed(const char* what, DWORD error) {
    if (error == ERROR_ACCESS_DENIED) {
        std::printf("station: %s the service needs administrator rights: run it in a console opened as administrator\n",
                    what);
    } else {
        std::printf("station: %s the service failed (error %lu)\n", what, error);
    }
    return 1;
}

// Stops the service and waits until it has; true if it was running.
bool stop_and_wait(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    // A service whose status cannot be queried counts as not running, and no stop is sent.
    if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return false;
    ControlService(svc, SERVICE_CONTROL_STOP, &st);
    // Polls every 100 ms, at most 100 times, so it gives up after about 10 s; the result is still
    // true even if the service has not yet stopped.
    for (int tenths = 0; tenths < 100 && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED; ++tenths)
        Sleep(100);
    // The process itself ends just after it reports STOPPED.
    Sleep(300);
    return true;
}

// Where the service's copy of station.exe lives.
bool install_folder(wchar_t* path, int size) {
    wchar_t programs[MAX_PATH];
    // swprintf returns a negative value when the path does not fit in size, which makes this
    // false.
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programs) != S_OK) return false;
    return std::swprintf(path, static_cast<size_t>(size), L"%ls\\station", programs) > 0;
}

// Gives the service's account the right to write its log, and to move it
// aside: by default LocalService may only read under the common
// application data folder.
DWORD grant_log_folder(const wchar_t* folder) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid;
    // LocalService's SID, built in a stack buffer of the largest SID size.
    if (!CreateWellKnownSid(WinLocalServiceSid, nullptr, sid, &sid_size)) return GetLastError();
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // descriptor owns the memory that old_dacl points into, so it is freed only after
    // SetEntriesInAclW has used old_dacl.
    DWORD result = GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &old_dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) return result;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    access.grfAccessMode = GRANT_ACCESS;
    // Inherited by files and subfolders, so log files created later get the same rights.
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL new_dacl = nullptr;
    // Builds a new DACL from the old entries plus this grant. The folder is written only if that
    // worked, and LocalFree takes null for a step that allocated nothing.
    result = SetEntriesInAclW(1, &access, old_dacl, &new_dacl);
    if (result == ERROR_SUCCESS)
        result = SetNamedSecurityInfoW(const_cast<wchar_t*>(folder), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, new_dacl, nullptr);
    LocalFree(new_dacl);
    LocalFree(descriptor);
    return result;
}

// Starts the service; the manager may hold its database a moment after a
// change.
bool start(SC_HANDLE svc) {
    // Up to 50 tries 100 ms apart, about 5 s. Any error other than a locked database ends the loop
    // at once and leaves that error for GetLastError.
    for (int tries = 0; tries < 50; ++tries) {
        if (StartServiceW(svc, 0, nullptr)) return true;
        if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED) return false;
        Sleep(100);
    }
    return false;
}

// Runs netsh to delete, or to add, the inbound rule named kFirewallRule. When a program is given,
// the rule for UDP port 67 is limited to that executable. Returns netsh's exit code, 0 on success,
// or -1 if netsh could not start.
int firewall(const wchar_t* verb, const wchar_t* program) {
    if (program != nullptr)
        std::swprintf(netsh, kCommandLineSize,
                      L"netsh advfirewall firewall %ls rule name=\"%ls\" dir=in action=allow protocol=UDP "
                      L"localport=67 program=\"%ls\" enable=yes",
                      verb, kFirewallRule, program);
    else
        std::swprintf(netsh, kCommandLineSize, L"netsh advfirewall firewall %ls rule name=\"%ls\"", verb,
                      kFirewallRule);
    return run_hidden(netsh);
}

// Checks the options, stops any running instance, copies this executable under Program Files,
// records the service's command line, opens the log folder to LocalService, replaces the firewall
// rule and starts the service.
int install(int argc, char** argv) {
    // The options under the rules of a run; the service passes them to each.
    switch (take_options(argc - 1, argv + 1)) {
        case Mode::kServe:
            break;
        // kShown ends the install with status 0 and changes nothing.
        case Mode::kShown:
            return 0;
        case Mode::kCheck:
            std::fprintf(stderr,
                         "station: --check with --install-service: expected the options of a run only (station "
                         "--help shows the usage)\n");
            return kUsageErrorStatus;
        case Mode::kUsageError:
            return kUsageErrorStatus;
    }

    // Without administrator rights this fails with ERROR_ACCESS_DENIED, which failed() turns into
    // a hint.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (scm == nullptr) return failed("installing", GetLastError());

    wchar_t self[MAX_PATH], folder[MAX_PATH], program[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0 || !install_folder(folder, MAX_PATH))
        return failed("installing", GetLastError());
    // The fixed installed path, for example C:\Program Files\station\station.exe.
    std::swprintf(program, MAX_PATH, L"%ls\\station.exe", folder);

    // If the service cannot be opened for any reason, it is created below instead of updated.
    SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_ALL_ACCESS);
    const bool existed = svc != nullptr;
    if (existed && stop_and_wait(svc)) std::printf("Stopped the service that was running.\n");

    // The result is ignored: the folder may already exist, and a real failure shows up as the copy
    // failing.
    CreateDirectoryW(folder, nullptr);
    // The stopped service's process may hold its program a moment longer.
    bool copied = _wcsicmp(self, program) == 0;  // run from the installed copy: nothing to copy
    // Up to 20 tries 250 ms apart, about 5 s, each overwriting any older copy.
    for (int tries = 0; !copied && tries < 20; ++tries) {
        copied = CopyFileW(self, program, FALSE);
        if (!copied) Sleep(250);
    }
    if (!copied) {
        const DWORD error = GetLastError();
        std::printf("station: copying station.exe to %s failed (error %lu)\n", narrow(program), error);
        return 1;
    }

    // The service's command line is the installed copy, then --service, then this command's own
    // options from argv[2] on. Each is quoted so that the service gets them back as typed.
    image[0] = L'\0';
    append_argument(image, kCommandLineSize, program);
    append_argument(image, kCommandLineSize, kServiceArg);
    for (int i = 2; i < argc; ++i) {
        wchar_t wide[1024];
        MultiByteToWideChar(CP_ACP, 0, argv[i], -1, wide, 1024);
        if (!append_argument(image, kCommandLineSize, wide)) return failed("installing", ERROR_INSUFFICIENT_BUFFER);
    }
    // The new command line and account take effect at the service's next start. The empty password
    // is what LocalService takes.
    if (existed) {
        if (!ChangeServiceConfigW(svc, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image,
                                  nullptr, nullptr, nullptr, kAccount, L"", kDisplayName))
            return failed("updating", GetLastError());
    } else {
        svc = CreateServiceW(scm, kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, kAccount, L"");
        if (svc == nullptr) return failed("installing", GetLastError());
    }
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
    // The description is optional, and a failure to set it is ignored.
    ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description);
    std::printf("%s the service \"station\": it starts with Windows, as %s, and runs\n", existed ? "Updated" : "Installed",
                narrow(kAccount));
    std::printf("  %s\n", narrow(image));

    wchar_t logs[MAX_PATH];
    // Without a known folder the service is still installed, and each run then writes no log.
    if (!log_folder(logs, MAX_PATH)) {
        std::printf("Log: the common application data folder is unknown; the service runs without a log.\n");
    } else {
        CreateDirectoryW(logs, nullptr);
        // The grant is made on every install, so reinstalling restores it.
        const DWORD granted = grant_log_folder(logs);
        if (granted == ERROR_SUCCESS)
            std::printf("Log: %s\\station.log (LocalService may write in that folder).\n", narrow(logs));
        else
            std::printf("Log: %s: LocalService could not be given the right to write there (error %lu); the "
                        "service runs without a log.\n",
                        narrow(logs), granted);
    }

    firewall(L"delete", nullptr);  // one rule, however often installed
    // Both a nonzero netsh status and -1 (netsh did not start) lead to the message about adding
    // the rule by hand.
    const int added = firewall(L"add", program);
    if (added == 0)
        std::printf("Firewall: rule \"station BOOTP\" lets UDP port 67 in to %s.\n", narrow(program));
    else
        std::printf("Firewall: netsh could not add the rule (status %d): add it by hand, as README.txt says.\n", added);

    SERVICE_STATUS st{};
    // A service still running here, for example one that outlasted stop_and_wait's 10 s, is not
    // restarted and keeps its old command line until it next starts.
    if (QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED) {
        std::printf("Running.\n");
    } else if (start(svc)) {
        std::printf("Started: the instrument is served at every power-on from now on, with nobody logged on.\n");
    } else {
        std::printf("station: starting the service failed (error %lu)\n", GetLastError());
        return 1;
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return 0;
}

// Removes the service, its firewall rule and its installed copy; the log folder stays.
int uninstall(int argc, char**) {
    // argv[1] is --uninstall-service, so any further argument is a usage error.
    if (argc > 2) {
        std::fprintf(stderr, "station: --uninstall-service takes no other argument (station --help shows the usage)\n");
        return kUsageErrorStatus;
    }
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return failed("removing", GetLastError());
    // Asks only for the rights to stop, query and delete, through a manager handle opened with
    // connect rights only.
    SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (svc == nullptr) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_DOES_NOT_EXIST) return failed("removing", error);
        std::printf("The service \"station\" is not installed: nothing to remove.\n");
        return 0;
    }
    if (stop_and_wait(svc)) std::printf("Stopped the service.\n");
    // The manager removes the service once every handle to it, including svc, is closed.
    if (!DeleteService(svc)) return failed("removing", GetLastError());
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    std::printf("Removed the service \"station\".\n");
    if (firewall(L"delete", nullptr) == 0) std::printf("Removed the firewall rule \"station BOOTP\".\n");

    wchar_t self[MAX_PATH], folder[MAX_PATH], program[MAX_PATH];
    // Removing the copy is best effort: a failure here still ends with status 0.
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) != 0 && install_folder(folder, MAX_PATH)) {
        std::swprintf(program, MAX_PATH, L"%ls\\station.exe", folder);
        // A running program cannot delete its own image, so when uninstall runs from the installed
        // copy, that copy is scheduled for deletion at the next restart.
        if (_wcsicmp(self, program) == 0) {
            MoveFileExW(program, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            std::printf("%s goes at the next restart of Windows.\n", narrow(program));
        } else if (GetFileAttributesW(program) != INVALID_FILE_ATTRIBUTES) {
            bool deleted = false;
            // Retries as install does, because the stopped service's process may still hold the
            // file. RemoveDirectoryW removes the folder only if it is then empty.
            for (int tries = 0; tries < 20 && !(deleted = DeleteFileW(program)); ++tries) Sleep(250);
            RemoveDirectoryW(folder);
            if (deleted) std::printf("Removed %s.\n", narrow(program));
        }
    }
    wchar_t logs[MAX_PATH];
    if (log_folder(logs, MAX_PATH))
        std::printf("The log stays in %s: delete that folder once it is no longer needed.\n", narrow(logs));
    return 0;
}

}  // namespace

}  // namespace service

// Exact, case-sensitive comparison with the three options that service_command handles.
bool is_service_command(const char* arg) {
    return std::strcmp(arg, service::kInstall) == 0 || std::strcmp(arg, service::kUninstall) == 0 ||
           std::strcmp(arg, service::kService) == 0;
}

// Requires argc of at least 2, with argv[1] accepted by is_service_command. Any argv[1] other than
// install or uninstall is handed to the service dispatcher.
int service_command(int argc, char** argv) {
    if (std::strcmp(argv[1], service::kInstall) == 0) return service::install(argc, argv);
    if (std::strcmp(argv[1], service::kUninstall) == 0) return service::uninstall(argc, argv);
    return service::run_service(argc, argv);
}
