/*
 * Helpers shared by the service's install and run code. append_argument builds a command line one
 * quoted argument at a time. log_folder asks the shell for the common application data folder and
 * adds station to it. run_hidden starts a windowless process, waits for it and returns its exit
 * code.
 */
#include "net/service_common_windows.h"

#include <shlobj.h>
#include <cwchar>

namespace service {

namespace {

// Writes c count times at *at, and stops before any write that would leave no room for the
// terminating null. A count of 0 only rewrites the null at *at.
bool append(wchar_t* line, int size, int* at, wchar_t c, int count = 1) {
    for (int i = 0; i < count; ++i) {
        if (*at + 1 >= size) return false;
        line[(*at)++] = c;
    }
    line[*at] = L'\0';
    return true;
}

}  // namespace

bool append_argument(wchar_t* line, int size, const wchar_t* arg) {
    int at = static_cast<int>(std::wcslen(line));
    if (at > 0 && !append(line, size, &at, L' ')) return false;
    // An argument with no space, tab, newline, vertical tab or quote goes in bare. An empty
    // argument still gets quotes, or it would vanish from the parsed line.
    if (arg[0] != L'\0' && std::wcspbrk(arg, L" \t\n\v\"") == nullptr) {
        for (const wchar_t* c = arg; *c != L'\0'; ++c)
            if (!append(line, size, &at, *c)) return false;
        return true;
    }
    // Backslashes are literal unless they precede a quote or the closing quote.
    if (!append(line, size, &at, L'"')) return false;
    for (const wchar_t* c = arg;; ++c) {
        int backslashes = 0;
        while (*c == L'\\') {
            ++backslashes;
            ++c;
        }
        if (*c == L'\0') return append(line, size, &at, L'\\', 2 * backslashes) && append(line, size, &at, L'"');
        // A quote after n backslashes becomes 2n+1 backslashes and the quote: \" becomes \\\",
        // which parses back to \".
        if (*c == L'"') {
            if (!append(line, size, &at, L'\\', 2 * backslashes + 1) || !append(line, size, &at, L'"')) return false;
        } else if (!append(line, size, &at, L'\\', backslashes) || !append(line, size, &at, *c)) {
            return false;
        }
    }
}

bool log_folder(wchar_t* path, int size) {
    wchar_t data[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data) != S_OK) return false;
    return std::swprintf(path, static_cast<size_t>(size), L"%ls\\station", data) > 0;
}

int run_hidden(wchar_t* command_line) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

}  // namespace service
