// For the tests under Wine, whose netsh is a stub: stands in for netsh.exe
// in a test's own prefix and appends the arguments it was given, as one
// line, to the file that STATION_NETSH_LOG names. Exit 0.
#include <windows.h>

#include <cwchar>

int main() {
    wchar_t log[MAX_PATH];
    const DWORD len = GetEnvironmentVariableW(L"STATION_NETSH_LOG", log, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return 0;
    // The arguments: the command line past the program's own name.
    const wchar_t* line = GetCommandLineW();
    const wchar_t* args = std::wcsstr(line, L"advfirewall");
    if (args == nullptr) args = line;
    char text[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, args, -1, text, sizeof text - 2, nullptr, nullptr);
    if (n <= 0) return 0;
    text[n - 1] = '\n';
    HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(file);
    return 0;
}
