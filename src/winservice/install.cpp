// Installing and removing the service, as administrator: the service runs
// a copy of station.exe under Program Files (the LocalService account cannot
// read a user's folders) with its options in its registry key, writes its
// log in a folder of its own under the common application data folder, and
// is let in through the firewall for UDP port 67.
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "winservice/common.h"
#include "winservice/event_log.h"
#include "winservice/folders.h"
#include "winservice/program_folder.h"
#include "winservice/service.h"
#include "options.h"
#include "station.h"

namespace service {

namespace {

constexpr char kInstall[] = "--install-service";
constexpr char kUninstall[] = "--uninstall-service";
constexpr char kService[] = "--service";

wchar_t image[kCommandLineSize];
wchar_t netsh[kCommandLineSize];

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
    if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return false;
    ControlService(svc, SERVICE_CONTROL_STOP, &st);
    for (int tenths = 0; tenths < 100 && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED; ++tenths)
        Sleep(100);
    // The process itself ends just after it reports STOPPED.
    Sleep(300);
    return true;
}

// The Windows Installer package marks the service and program as its own;
// the zip's station.exe then leaves both to it. Its mark holds the
// package's version, and the folder it installed to.
constexpr wchar_t kPackageKey[] = L"SOFTWARE\\station";
wchar_t package_version[32];
bool package_owns() {
    DWORD bytes = sizeof package_version;
    return RegGetValueW(HKEY_LOCAL_MACHINE, kPackageKey, L"Package", RRF_RT_REG_SZ, nullptr, package_version,
                        &bytes) == ERROR_SUCCESS;
}

// This program's own path; false when it is unknown or longer than `size`
// characters (GetModuleFileNameW cuts it then, and says so only by filling
// the buffer).
bool own_path(wchar_t* path, DWORD size) {
    const DWORD len = GetModuleFileNameW(nullptr, path, size);
    if (len == 0 || len >= size) {
        if (len >= size) SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

// Where the service's copy of station.exe lives: where the package put it
// (the administrator may have chosen the folder, INSTALLDIR), else
// Program Files\station.
bool install_folder(wchar_t* path, int size) {
    DWORD bytes = static_cast<DWORD>(size) * sizeof(wchar_t);
    if (package_owns() && RegGetValueW(HKEY_LOCAL_MACHINE, kPackageKey, L"InstallDir", RRF_RT_REG_SZ, nullptr, path,
                                       &bytes) == ERROR_SUCCESS) {
        const std::size_t len = std::wcslen(path);
        if (len > 0 && path[len - 1] == L'\\') path[len - 1] = L'\0';  // the package's folders end so
        if (path[0] != L'\0') return true;
    }
    wchar_t programs[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programs) != S_OK) return false;
    return std::swprintf(path, static_cast<size_t>(size), L"%ls\\station", programs) > 0;
}

// An uninstall run from the installed copy has Windows delete that copy at
// the next restart. An install must not leave its own program so queued:
// drops those entries from the pending operations. True if it dropped any.
bool clear_pending_deletion(const wchar_t* program) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return false;
    constexpr wchar_t kValue[] = L"PendingFileRenameOperations";
    DWORD type = 0, bytes = 0;
    bool dropped = false;
    if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
        std::vector<wchar_t> kept;
        if (RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) ==
                ERROR_SUCCESS &&
            drop_pending(data.data(), bytes / sizeof(wchar_t), program, &kept) > 0) {
            dropped = true;
            if (kept.empty())
                RegDeleteValueW(key, kValue);
            else
                RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                               static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
        }
    }
    RegCloseKey(key);
    return dropped;
}

// The run's configuration, as the options' checks left it, into the
// service's Parameters key, a value for each row of the configuration's
// table: the service passes these to every run. A lab has the station
// address and its table (`table`); one instrument has its three values. The
// values of the other kind go. What was written, by row, into `shown`.
static_assert(kParameterSize >= static_cast<int>(kValueTextSize), "room for each value as text");
DWORD write_parameters(const wchar_t* table, wchar_t (*shown)[kParameterSize]) {
    const StationValues values = station_values();
    const config::Takes other_kind = table != nullptr ? config::Takes::kOneInstrument : config::Takes::kLab;
    HKEY key;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    for (const config::Row& row : config::kRows) {
        if (result != ERROR_SUCCESS) break;
        wchar_t* into = shown[row.value];
        into[0] = L'\0';
        if (row.takes == other_kind) {
            const LONG deleted = RegDeleteValueW(key, widen(row.registry));
            if (deleted != ERROR_FILE_NOT_FOUND) result = deleted;
            continue;
        }
        int len = 0;
        if (row.rule == config::Rule::kTable) {
            len = std::swprintf(into, kParameterSize, L"%ls", table);
        } else {
            // Checked values are printable ASCII: each character widens as it is.
            char text[kValueTextSize];
            value_text(values, row.value, text);
            for (; text[len] != '\0'; ++len) into[len] = static_cast<wchar_t>(static_cast<unsigned char>(text[len]));
            into[len] = L'\0';
        }
        result = RegSetValueExW(key, widen(row.registry), 0, REG_SZ, reinterpret_cast<const BYTE*>(into),
                                static_cast<DWORD>((len + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
    return static_cast<DWORD>(result);
}

// After a crash of the service process itself (not a run: the service
// restarts those), Windows starts it again 30 s later. Some systems store
// no failure actions; the service runs regardless.
bool set_failure_actions(SC_HANDLE svc) {
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 30000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    return ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != 0;
}

// Starts the service; the manager may hold its database a moment after a
// change.
bool start(SC_HANDLE svc) {
    for (int tries = 0; tries < 50; ++tries) {
        if (StartServiceW(svc, 0, nullptr)) return true;
        if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED) return false;
        Sleep(100);
    }
    return false;
}

// Runs netsh's firewall command for the rule `rule` and `program`: add, or
// delete by name and program together. Its exit status, or -1.
int firewall(const wchar_t* verb, const wchar_t* rule, const wchar_t* program) {
    wchar_t exe[MAX_PATH];
    if (!system_program(L"netsh.exe", exe, MAX_PATH)) return -1;
    const bool add = std::wcscmp(verb, L"add") == 0;
    const int n = std::swprintf(netsh, kCommandLineSize,
                                L"\"%ls\" advfirewall firewall %ls rule name=\"%ls\"%ls program=\"%ls\"%ls", exe, verb,
                                rule, add ? L" dir=in action=allow protocol=UDP localport=67,123" : L"", program,
                                add ? L" enable=yes" : L"");
    DWORD error = 0;
    return n > 0 ? static_cast<int>(run_child(netsh, nullptr, ChildHost{}, &error)) : -1;
}

// Deletes the service's rule and the one an earlier version gave it under
// the console's name, for the service's program alone. netsh's status for
// the service's rule.
int delete_service_rules(const wchar_t* program) {
    firewall(L"delete", kConsoleRule, program);
    return firewall(L"delete", kServiceRule, program);
}

// Whether the package's own custom action runs this station.exe: only then
// does a station.exe change or remove a service the package owns.
bool run_by_package() { return GetEnvironmentVariableW(kByPackageVariable, nullptr, 0) > 0; }

// For a service the package owns, changed or removed by hand, or by another
// station.exe: says what to run instead.
int refuse_for_package(const char* what) {
    std::printf("station: the service on this computer was installed by the package station-%s-x64.msi: %s it "
                "with msiexec, as README.txt says, or remove that package in Apps & features first\n",
                narrow(package_version), what);
    return 1;
}

// --start=WORD, the install's own, taken out of the arguments: the start
// type asked for, 0 when none was (as the service has it, else automatic),
// or -1 after a usage error.
long take_start_type(int* argc, char** argv) {
    static constexpr char kStart[] = "--start=";
    long asked = 0;
    int kept = 0;
    for (int i = 0; i < *argc; ++i) {
        if (std::strncmp(argv[i], kStart, sizeof kStart - 1) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        const DWORD type = start_type_named(argv[i] + sizeof kStart - 1);
        if (type == 0 || asked != 0) {
            std::fprintf(stderr, "station: %s: expected --start=auto, --start=manual or --start=disabled, once "
                                 "(station --help shows the usage)\n",
                         argv[i]);
            return -1;
        }
        asked = static_cast<long>(type);
    }
    *argc = kept;
    return asked;
}

// The service's choices (config::kChoices), the install's own as --start=
// is: the service is always a lab, so they need no --lab-of-one here. Each
// as OPTION or OPTION=1 (made), or OPTION=0 (not made, as when left out),
// taken out of the arguments into `made`. False after a usage error.
bool take_choices(int* argc, char** argv, bool (&made)[config::kChoiceCount]) {
    bool given[config::kChoiceCount] = {};
    int kept = 0;
    for (int i = 0; i < *argc; ++i) {
        int c = 0;
        std::size_t len = 0;
        for (; c < config::kChoiceCount; ++c) {
            len = std::strlen(config::kChoices[c].option);
            if (std::strncmp(argv[i], config::kChoices[c].option, len) == 0 &&
                (argv[i][len] == '\0' || argv[i][len] == '='))
                break;
        }
        if (c == config::kChoiceCount) {
            argv[kept++] = argv[i];
            continue;
        }
        const char* value = argv[i][len] == '=' ? argv[i] + len + 1 : "1";
        if (given[c] || (std::strcmp(value, "1") != 0 && std::strcmp(value, "0") != 0)) {
            std::fprintf(stderr,
                         "station: %s: expected %s once, or %s=1 or 0 (%s=1 or 0 to the package) (station --help "
                         "shows the usage)\n",
                         argv[i], config::kChoices[c].option, config::kChoices[c].option, config::kChoices[c].property);
            return false;
        }
        given[c] = true;
        made[c] = value[0] == '1';
    }
    *argc = kept;
    return true;
}

// The choices into the service's Parameters key: "1" for one made, and
// none for one not made.
DWORD write_choices(const bool (&made)[config::kChoiceCount]) {
    HKEY key;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    for (int c = 0; c < config::kChoiceCount && result == ERROR_SUCCESS; ++c) {
        const wchar_t* name = widen(config::kChoices[c].registry);
        if (made[c]) {
            result = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"), 2 * sizeof(wchar_t));
        } else {
            const LONG deleted = RegDeleteValueW(key, name);
            if (deleted != ERROR_FILE_NOT_FOUND) result = deleted;
        }
    }
    RegCloseKey(key);
    return static_cast<DWORD>(result);
}

// The start type of the service there now, or 0.
DWORD current_start_type(SC_HANDLE svc) {
    static BYTE buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    DWORD needed = 0;
    return QueryServiceConfigW(svc, config, sizeof buffer, &needed) ? config->dwStartType : 0;
}

const char* start_type_text(DWORD type) {
    return type == SERVICE_DISABLED ? "it is disabled" : type == SERVICE_DEMAND_START ? "it starts when started"
                                                                                      : "it starts with Windows";
}

// After a failed step of an install that stopped the running service: it
// runs again, as before the install. `status`, the install's own.
int start_again(SC_HANDLE svc, bool was_running, int status) {
    if (!was_running) return status;
    if (start(svc))
        std::printf("Started the service again: it runs as before.\n");
    else
        std::printf("station: the service could not be started again (error %lu): sc.exe start station\n", GetLastError());
    return status;
}

// How long an install waits for a service that is being removed to go.
constexpr int kMarkedForDeleteWaitMs = 60000;

// The service, made anew. One that is being removed while a program (Services,
// say) holds it open is waited for, so that an upgrade does not end without
// a service. nullptr with the reason in GetLastError().
SC_HANDLE create_service(SC_HANDLE scm, DWORD start_type) {
    bool told = false;
    for (int waited = 0;; waited += 250) {
        SC_HANDLE svc = CreateServiceW(scm, kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       start_type, SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, kAccount,
                                       L"");
        if (svc != nullptr || GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE || waited >= kMarkedForDeleteWaitMs)
            return svc;
        if (!told) {
            std::printf("The service is being removed, and a program holds it open (Services, say): waiting up to "
                        "%d s for it to let go.\n",
                        kMarkedForDeleteWaitMs / 1000);
            std::fflush(stdout);
            told = true;
        }
        Sleep(250);
    }
}

int install(int argc, char** argv) {
    // The options under the rules of a run; the service passes them to each.
    const long start_asked = take_start_type(&argc, argv);
    if (start_asked < 0) return kUsageErrorStatus;
    bool choices[config::kChoiceCount] = {};
    if (!take_choices(&argc, argv, choices)) return kUsageErrorStatus;
    const Mode mode = take_options(argc - 1, argv + 1);
    // Its status goes beside its log, in the folder made its own: nowhere
    // that another user could write.
    if (status_path != nullptr && mode != Mode::kUsageError && mode != Mode::kShown) {
        std::fprintf(stderr,
                     "station: --status-file with --install-service: expected none; the service writes its status "
                     "to %%ProgramData%%\\station\\status.json (station --help shows the usage)\n");
        return kUsageErrorStatus;
    }
    if (metrics_path != nullptr && mode != Mode::kUsageError && mode != Mode::kShown) {
        std::fprintf(stderr,
                     "station: --metrics-file with --install-service: expected none; the service writes its metrics "
                     "to %%ProgramData%%\\station\\station.prom (station --help shows the usage)\n");
        return kUsageErrorStatus;
    }
    // The service keeps no place for answering only while synchronised:
    // refused rather than dropped without a word.
    if (time_only_when_synchronised && mode != Mode::kUsageError && mode != Mode::kShown) {
        std::fprintf(stderr,
                     "station: --time-only-when-synchronised with --install-service: expected none; the service "
                     "answers time requests as its network's own clock (station --help shows the usage)\n");
        return kUsageErrorStatus;
    }
    switch (mode) {
        case Mode::kServe:
            break;
        case Mode::kShown:
            return 0;
        case Mode::kCheck: {
            // The options checked as an install would take them, and the log
            // folder as it would take it, and nothing changed: the package
            // asks this before it changes anything.
            wchar_t logs[MAX_PATH], folder[MAX_PATH];
            if (log_folder(logs, MAX_PATH) && !check_log_folder(logs)) return 1;
            if (install_folder(folder, MAX_PATH) && !check_program_folder(folder)) return 1;
            std::printf("The options are good for the service; nothing was changed.\n");
            return 0;
        }
        case Mode::kLab:
            break;
        case Mode::kDiscover:
        case Mode::kWaitForAddress:
        case Mode::kStatus:
            std::fprintf(stderr,
                         "station: %s with --install-service: expected the options of a run only; it is run from a "
                         "console (station --help shows the usage)\n",
                         mode == Mode::kDiscover ? "--discover" : mode == Mode::kStatus ? "--status" : "--wait-for-address");
            return kUsageErrorStatus;
        case Mode::kUsageError:
            return kUsageErrorStatus;
    }

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (scm == nullptr) return failed("installing", GetLastError());

    wchar_t self[MAX_PATH], folder[MAX_PATH], program[MAX_PATH], logs[MAX_PATH];
    if (!own_path(self, MAX_PATH) || !install_folder(folder, MAX_PATH))
        return failed("installing", GetLastError());
    std::swprintf(program, MAX_PATH, L"%ls\\station.exe", folder);
    if (package_owns() && (_wcsicmp(self, program) != 0 || !run_by_package())) return refuse_for_package("change");
    // The log folder first: where it cannot be made the service's own,
    // nothing else is changed.
    const bool have_logs = log_folder(logs, MAX_PATH);
    if (have_logs && !prepare_log_folder(logs)) return 1;
    if (!check_program_folder(folder)) return 1;

    // The table before the service stops: a running lab reads it only at a
    // start or a reload.
    wchar_t table[MAX_PATH];
    if (mode == Mode::kLab) {
        if (!have_logs) {
            std::printf("station: the common application data folder is unknown: there is nowhere to keep the table\n");
            return 1;
        }
        if (!install_table(logs, table)) return 1;
    }
    SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_ALL_ACCESS);
    bool existed = svc != nullptr;
    const bool was_running = existed && stop_and_wait(svc);
    if (was_running) std::printf("Stopped the service that was running.\n");

    CreateDirectoryW(folder, nullptr);
    // The stopped service's process may hold its program a moment longer.
    bool copied = _wcsicmp(self, program) == 0;  // run from the installed copy: nothing to copy
    for (int tries = 0; !copied && tries < 20; ++tries) {
        copied = CopyFileW(self, program, FALSE);
        if (!copied) Sleep(250);
    }
    if (!copied) {
        const DWORD error = GetLastError();
        std::printf("station: copying station.exe to %s failed (error %lu)\n", narrow(program), error);
        return start_again(svc, was_running, 1);
    }
    // A copy keeps the mark of a download (the zip's station.exe), which
    // would have Windows treat the installed program as one from the
    // Internet: the administrator's install vouches for it.
    wchar_t mark[MAX_PATH + 32];
    if (_wcsicmp(self, program) != 0 && std::swprintf(mark, MAX_PATH + 32, L"%ls:Zone.Identifier", program) > 0)
        DeleteFileW(mark);
    if (!secure_program_folder(folder)) return start_again(svc, was_running, 1);
    if (clear_pending_deletion(program))
        std::printf("Kept %s, which an earlier uninstall had queued for deletion at the next restart.\n",
                    narrow(program));

    // The program and --service only: the options go to the registry, where
    // nothing expands them.
    image[0] = L'\0';
    append_argument(image, kCommandLineSize, program);
    append_argument(image, kCommandLineSize, kServiceArg);
    // Installed again, it keeps the start type an administrator chose.
    const DWORD was = existed ? current_start_type(svc) : 0;
    const DWORD start_type = start_asked != 0 ? static_cast<DWORD>(start_asked) : was != 0 ? was : SERVICE_AUTO_START;
    if (existed && !ChangeServiceConfigW(svc, SERVICE_WIN32_OWN_PROCESS, start_type, SERVICE_ERROR_NORMAL, image,
                                         nullptr, nullptr, nullptr, kAccount, L"", kDisplayName)) {
        if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
            return start_again(svc, was_running, failed("updating", GetLastError()));
        // Removed just now (the older version's, in an upgrade) while a
        // program holds it open: it goes once that lets go.
        CloseServiceHandle(svc);
        svc = nullptr;
        existed = false;
    }
    if (svc == nullptr) svc = create_service(scm, start_type);
    if (svc == nullptr) return failed("installing", GetLastError());
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
    ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description);
    if (const LONG error = register_event_source(program); error != ERROR_SUCCESS)
        std::printf("Event Log: the source \"station\" could not be registered (error %ld); the service logs to "
                    "its file alone.\n",
                    error);
    wchar_t values[kParameterCount][kParameterSize];
    if (const DWORD error = write_parameters(mode == Mode::kLab ? table : nullptr, values); error != ERROR_SUCCESS)
        return start_again(svc, was_running, failed("configuring", error));
    if (const DWORD error = write_choices(choices); error != ERROR_SUCCESS)
        return start_again(svc, was_running, failed("configuring", error));
    std::printf("%s the service \"station\": %s, as %s, and runs\n", existed ? "Updated" : "Installed",
                start_type_text(start_type), narrow(kAccount));
    std::printf("  %s\n", narrow(image));
    std::printf("with its options in HKLM\\%s:\n", narrow(kParametersKey));
    for (int i = 0; i < kParameterCount; ++i)
        if (values[i][0] != L'\0') std::printf("  %-18s%s\n", config::kRows[i].registry, narrow(values[i]));
    for (int c = 0; c < config::kChoiceCount; ++c)
        if (choices[c]) std::printf("  %-18s1 (%s)\n", config::kChoices[c].registry, config::kChoices[c].option);
    // A service there keeps what an administrator set on it: its recovery
    // actions here, its delayed start and dependencies, which no call here
    // sets.
    if (existed)
        std::printf("Its recovery actions, start delay and dependencies are kept as they were.\n");
    else if (set_failure_actions(svc))
        std::printf("Should the service itself crash, Windows starts it again 30 s later.\n");
    else
        std::printf("Windows could not be told to restart the service after a crash (error %lu); it runs "
                    "regardless.\n",
                    GetLastError());

    if (!have_logs)
        std::printf("Log: the common application data folder is unknown; the service runs without a log.\n");
    else
        std::printf("Log: %s\\station.log, in a folder of the service's own: administrators change it, the "
                    "service writes there, users read; its start, stop and failures also go to the Application "
                    "event log, source \"station\".\n",
                    narrow(logs));

    delete_service_rules(program);  // one rule, however often installed
    const int added = firewall(L"add", kServiceRule, program);
    if (added == 0)
        std::printf("Firewall: rule \"%s\" lets UDP ports 67 and 123 in to %s.\n", narrow(kServiceRule),
                    narrow(program));
    else
        std::printf("Firewall: netsh could not add the rule (status %d): add it by hand, as README.txt says.\n", added);

    SERVICE_STATUS st{};
    if (start_type == SERVICE_DISABLED) {
        std::printf("Not started: the service is disabled%s. To serve again: sc.exe config station start= auto, then "
                    "sc.exe start station.\n",
                    start_asked == 0 ? ", as it was" : "");
    } else if (QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED) {
        std::printf("Running.\n");
    } else if (start(svc)) {
        std::printf("Started: %s served at every power-on from now on, with nobody logged on.\n",
                    mode == Mode::kLab ? "the table's instruments are" : "the instrument is");
    } else {
        std::printf("station: starting the service failed (error %lu); it is installed with its options, and "
                    "%s\n",
                    GetLastError(),
                    start_type == SERVICE_AUTO_START ? "Windows starts it at the next boot (sc.exe start station sooner)"
                                                     : "sc.exe start station starts it");
        return kInstalledNotStarted;
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return 0;
}

int uninstall(int argc, char**) {
    if (argc > 2) {
        std::fprintf(stderr, "station: --uninstall-service takes no other argument (station --help shows the usage)\n");
        return kUsageErrorStatus;
    }
    wchar_t self[MAX_PATH], folder[MAX_PATH], program[MAX_PATH];
    const bool know_program = own_path(self, MAX_PATH) && install_folder(folder, MAX_PATH);
    if (know_program) std::swprintf(program, MAX_PATH, L"%ls\\station.exe", folder);
    const bool by_package = package_owns();
    if (by_package && (!know_program || _wcsicmp(self, program) != 0 || !run_by_package()))
        return refuse_for_package("remove");
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return failed("removing", GetLastError());
    SC_HANDLE svc = OpenServiceW(scm, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (svc == nullptr) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_DOES_NOT_EXIST) return failed("removing", error);
        std::printf("The service \"station\" is not installed: nothing to remove.\n");
        return 0;
    }
    if (stop_and_wait(svc)) std::printf("Stopped the service.\n");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParametersKey);
    if (!DeleteService(svc)) return failed("removing", GetLastError());
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    unregister_event_source();
    std::printf("Removed the service \"station\", its options and its event source.\n");

    if (know_program) {
        if (delete_service_rules(program) == 0)
            std::printf("Removed the firewall rule \"%s\".\n", narrow(kServiceRule));
        if (by_package) {
            std::printf("The package removes %s.\n", narrow(program));
        } else if (_wcsicmp(self, program) == 0) {
            MoveFileExW(program, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            std::printf("%s goes at the next restart of Windows.\n", narrow(program));
        } else if (GetFileAttributesW(program) != INVALID_FILE_ATTRIBUTES) {
            bool deleted = false;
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

bool is_service_command(const char* arg) {
    return std::strcmp(arg, service::kInstall) == 0 || std::strcmp(arg, service::kUninstall) == 0 ||
           std::strcmp(arg, service::kService) == 0;
}

int service_command(int argc, char** argv) {
    if (std::strcmp(argv[1], service::kInstall) == 0) return service::install(argc, argv);
    if (std::strcmp(argv[1], service::kUninstall) == 0) return service::uninstall(argc, argv);
    return service::run_service(argc, argv);
}
