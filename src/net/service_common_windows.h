// What the service's install, run and log have in common. Windows only.
#pragma once

#include <windows.h>

namespace service {

constexpr wchar_t kName[] = L"station";
constexpr wchar_t kDisplayName[] = L"Station: BOOTP and clock for the lab instrument";
constexpr wchar_t kDescription[] =
    L"Serves the lab instrument at every power-on: answers its BOOTP request and sends it this computer's time. "
    L"Each run is a fresh station.exe; the transcripts go to station.log under the common application data folder.";
constexpr wchar_t kAccount[] = L"NT AUTHORITY\\LocalService";
constexpr wchar_t kFirewallRule[] = L"station BOOTP";
constexpr wchar_t kServiceArg[] = L"--service";

// The next run starts 2 s after one that served the instrument, about 30 s
// after one that failed: a fault that lasts costs a few lines a minute.
constexpr DWORD kAfterServedMs = 2000;
constexpr DWORD kAfterFailedMs = 30000;

// The log rotates at this size, keeping one older file.
constexpr LONGLONG kLogLimit = 1024 * 1024;

// Room for a command line, the longest Windows takes.
constexpr int kCommandLineSize = 32768;

// Appends `arg` to `line` (of `size` characters) quoted so that the C
// runtime's parsing gives it back unchanged; false if it does not fit.
bool append_argument(wchar_t* line, int size, const wchar_t* arg);

// The folder of the log, %ProgramData%\station, from the system's own
// record of it (a service may see another %ProgramData%); false if unknown.
bool log_folder(wchar_t* path, int size);

// The service, as the service manager starts it: station.exe --service
// [options]. Returns once the service has stopped.
int run_service(int argc, char** argv);

// Runs `command_line` hidden, waits for it and returns its exit code, or
// -1 if it could not start.
int run_hidden(wchar_t* command_line);

}  // namespace service
