// For the tests under Wine: says whether this process has a console, as a
// run the service starts must not (a console brings the log-off event).
//   windows_console_probe
// Prints "console processes: N", 0 when it has none, and its priority class.
#include <windows.h>

#include <cstdio>

int main() {
    DWORD pids[8];
    std::printf("console processes: %lu\n", GetConsoleProcessList(pids, 8));
    std::printf("priority class: 0x%lx\n", GetPriorityClass(GetCurrentProcess()));
    return 0;
}
