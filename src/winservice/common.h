// What the service's install, run and log have in common. Windows only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

#include "config_values.h"

namespace service {

constexpr wchar_t kName[] = L"station";
constexpr wchar_t kDisplayName[] = L"Station: BOOTP and clock for the lab instrument";
constexpr wchar_t kDescription[] =
    L"Serves the lab's instruments: answers their BOOTP requests and sends them this computer's time, one "
    L"instrument at every power-on or a table of them until stopped. What it does goes to station.log under the "
    L"common application data folder; its start, stop and failures to the Application event log too.";
constexpr wchar_t kAccount[] = L"NT AUTHORITY\\LocalService";
constexpr wchar_t kServiceArg[] = L"--service";

// The firewall rules: the service's own, and the one README.txt has a
// console user add for a station.exe of theirs. Each is deleted only by its
// name and program together, so that neither takes the other with it.
constexpr wchar_t kServiceRule[] = L"station service BOOTP";
constexpr wchar_t kConsoleRule[] = L"station BOOTP";

// The service's options, kept as text values of its own registry key
// rather than in its command line, whose %...% the service manager expands:
// each value of the configuration's table (config_values.h) by its row's
// registry name. A value that is missing leaves the built-in one. A lab has
// its table's path in place of the three values of one instrument.
constexpr wchar_t kParametersKey[] = L"SYSTEM\\CurrentControlSet\\Services\\station\\Parameters";
constexpr int kParameterCount = config::kValueCount;
// Room for the longest value a run accepts, a MAC, and more: the table's
// path included.
constexpr int kParameterSize = MAX_PATH;

// The lab's table, as the service reads it: in the log folder, where an
// administrator edits it and the service's account reads it.
constexpr wchar_t kTableFile[] = L"instruments.txt";
// The table found there at an install, when it differs from the new one.
constexpr wchar_t kTableBackupFile[] = L"instruments.old.txt";

// Exit codes of the service itself, as the service manager reports them
// (service-specific): its options are refused, or it could not begin.
constexpr DWORD kOptionsRefused = 2;
constexpr DWORD kCannotBegin = 1;
// --install-service's status when the service is installed with its options
// but could not be started now.
constexpr int kInstalledNotStarted = 3;

// The next run starts 2 s after one that served the instrument, about 30 s
// after one that failed: a fault that lasts costs a few lines a minute.
constexpr DWORD kAfterServedMs = 2000;
constexpr DWORD kAfterFailedMs = 30000;

// The log rotates at this size, keeping older files beside it (log.h).
constexpr LONGLONG kLogLimit = 1024 * 1024;

// Room for a command line, the longest Windows takes.
constexpr int kCommandLineSize = 32768;

// The start type that --start=WORD names for an install: auto, manual or
// disabled; 0 for any other word.
DWORD start_type_named(const char* word);

// Set by the package's custom actions for the station.exe they run: once
// the package owns the service, its own copy changes or removes the service
// only for the package, as any other copy does never; by hand, it points
// to msiexec too.
constexpr wchar_t kByPackageVariable[] = L"STATION_BY_PACKAGE";

// Wide text as UTF-8, as every line the tool prints is (a console is set to
// show it; the logs, the Event Log and the install log read it so): never
// the ANSI code page, which has "?" for what it lacks, nor "%ls", which the
// C locale cuts at the first letter beyond ASCII. Up to four in one message.
const char* narrow(const wchar_t* wide);

// ASCII text, such as an option or registry name of the configuration's
// table, as the wide calls take it; up to four in one call, each of at most
// 63 characters.
const wchar_t* widen(const char* ascii);

// Appends `arg` to `line` (of `size` characters) quoted so that the C
// runtime's parsing gives it back unchanged; false if it does not fit.
bool append_argument(wchar_t* line, int size, const wchar_t* arg);

// The folder of the log, %ProgramData%\station, from the system's own
// record of it (a service may see another %ProgramData%); false if unknown.
bool log_folder(wchar_t* path, int size);

// The service, as the service manager starts it: station.exe --service
// [options]. Returns once the service has stopped.
int run_service(int argc, char** argv);


// The full path of a program of the system's own (netsh.exe), so that
// nothing beside station.exe can stand in for it; false if unknown.
bool system_program(const wchar_t* exe, wchar_t* path, int size);

// Why an entry of the log folder (the folder itself, or a log file in it)
// found in place at install cannot be made the service's own, or nullptr:
// a link of any kind would carry the rights, or the writes, elsewhere.
const char* log_entry_refusal(DWORD attributes, DWORD links, bool is_folder);

// What the install does with an entry of the log folder that another user
// owns, left there before the folder was the service's own (ProgramData
// lets any user make files): the lab's status files and their temporary
// files go (the lab writes them anew; a page of another's would be shown to
// administrators by the all-users shortcut); any other plain file is taken
// over, owned by the Administrators with the service's rights; a folder or
// a link is refused. An entry this station's own trusted accounts own is
// kept as it is.
enum class Planted { kKeep, kRemove, kTakeOver, kRefuse };
Planted planted_entry(const wchar_t* name, bool owner_trusted, bool plain_file);

// The pending file operations (REG_MULTI_SZ pairs of source and target, ""
// to delete, `count` characters) without those whose source is `program`,
// ready to store back. The number of pairs dropped.
int drop_pending(const wchar_t* data, std::size_t count, const wchar_t* program, std::vector<wchar_t>* kept);

// A run's exit status as Windows administrators read it: a crash's status
// (0xC0000005 and the like) in hexadecimal, any other in decimal.
void exit_status_text(long code, char (&text)[16]);

// What an administrator can do about a failed run whose last line is
// `line`, to follow its reason; "" when there is nothing to add.
const char* failure_hint(const char* line);

// Whether a power event (SERVICE_CONTROL_POWEREVENT's type) is a resume from
// sleep or hibernation, Fast Startup's "shutdown" included: the automatic
// one, which always comes, and the one after a user's input.
bool resumed(DWORD power_event);

// What is done with a child's output, and when it has started. Any member
// may be null: output then goes to the null device.
struct ChildHost {
    void (*output)(void* context, const char* chunk, DWORD len);  // each piece as it comes
    void (*started)(void* context);                               // once it runs
    void* context;
    DWORD priority_class = 0;  // a creation flag (HIGH_PRIORITY_CLASS); 0: the ordinary class
};

// The class the service runs its lab in: high, the most a service may take
// without a privilege it lacks (real-time takes the right to raise
// priorities). Its waits and answers then come before ordinary programs'
// work on a busy PC, and behind the system's own.
constexpr DWORD kLabPriorityClass = HIGH_PRIORITY_CLASS;

// How a child is started: without a console of its own or its parent's
// (DETACHED_PROCESS), so that no console control event reaches it. A
// console child of a service gets CTRL_LOGOFF_EVENT whenever any user logs
// off, RDP included, and Windows ends it once its handler returns: the
// service's lab would stop at every log-off. Its output goes through the
// pipe run_child gives it, and its stop comes by the event the service
// hands down. (CREATE_NO_WINDOW would give it a console without a window,
// and so the events.)
constexpr DWORD kChildCreationFlags = DETACHED_PROCESS;

// Runs `command_line` without a console and waits for it: standard input
// from the null device, standard output and error into one pipe, so that
// their lines stay in the order written, handed to `host` piece by piece.
// With a `job`, inside it, so that a stop ends it with the job; a child that
// cannot be put in the job is ended before it runs. Its exit code, or -1
// with the reason in `error` when it did not run.
long run_child(wchar_t* command_line, HANDLE job, const ChildHost& host, DWORD* error);

}  // namespace service
