#include "winservice/common.h"

#include <shlobj.h>
#include <cstring>
#include <cwchar>

namespace service {

namespace {

bool append(wchar_t* line, int size, int* at, wchar_t c, int count = 1) {
    for (int i = 0; i < count; ++i) {
        if (*at + 1 >= size) return false;
        line[(*at)++] = c;
    }
    line[*at] = L'\0';
    return true;
}

}  // namespace

const char* narrow(const wchar_t* wide) {
    static char texts[2][4 * MAX_PATH + kCommandLineSize];
    static int next;
    char* text = texts[next];
    next = 1 - next;
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof texts[0], nullptr, nullptr) == 0) text[0] = '\0';
    return text;
}

bool append_argument(wchar_t* line, int size, const wchar_t* arg) {
    int at = static_cast<int>(std::wcslen(line));
    if (at > 0 && !append(line, size, &at, L' ')) return false;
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
        if (*c == L'"') {
            if (!append(line, size, &at, L'\\', 2 * backslashes + 1) || !append(line, size, &at, L'"')) return false;
        } else if (!append(line, size, &at, L'\\', backslashes) || !append(line, size, &at, *c)) {
            return false;
        }
    }
}

DWORD start_type_named(const char* word) {
    if (std::strcmp(word, "auto") == 0) return SERVICE_AUTO_START;
    if (std::strcmp(word, "manual") == 0) return SERVICE_DEMAND_START;
    if (std::strcmp(word, "disabled") == 0) return SERVICE_DISABLED;
    return 0;
}

bool log_folder(wchar_t* path, int size) {
    wchar_t data[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data) != S_OK) return false;
    return std::swprintf(path, static_cast<size_t>(size), L"%ls\\station", data) > 0;
}

bool system_program(const wchar_t* exe, wchar_t* path, int size) {
    wchar_t system[MAX_PATH];
    const UINT len = GetSystemDirectoryW(system, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return false;
    const int n = std::swprintf(path, static_cast<size_t>(size), L"%ls\\%ls", system, exe);
    return n > 0 && n < size;
}

const char* log_entry_refusal(DWORD attributes, DWORD links, bool is_folder) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a link (a reparse point) to somewhere else";
    if (is_folder != ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
        return is_folder ? "is not a folder" : "is a folder, not a log";
    if (!is_folder && links > 1) return "is a hard link to another file too";
    return nullptr;
}

int drop_pending(const wchar_t* data, std::size_t count, const wchar_t* program, std::vector<wchar_t>* kept) {
    // Read by count: an empty target looks like the list's end.
    int dropped = 0;
    kept->clear();
    for (std::size_t i = 0; i < count;) {
        const wchar_t* source = data + i;
        const std::size_t source_len = wcsnlen(source, count - i);
        if (source_len == 0 && i + 1 >= count) break;  // the list's own end
        i += source_len + 1;
        const wchar_t* target = i < count ? data + i : L"";
        const std::size_t target_len = i < count ? wcsnlen(target, count - i) : 0;
        i += target_len + 1;
        // The source as the system writes it, \??\C:\..., or plain.
        const std::size_t prefix = std::wcsncmp(source, L"\\??\\", 4) == 0 ? 4 : 0;
        const std::size_t program_len = std::wcslen(program);
        if (source_len == prefix + program_len && _wcsnicmp(source + prefix, program, program_len) == 0) {
            ++dropped;
            continue;
        }
        kept->insert(kept->end(), source, source + source_len);
        kept->push_back(L'\0');
        kept->insert(kept->end(), target, target + target_len);
        kept->push_back(L'\0');
    }
    if (!kept->empty()) kept->push_back(L'\0');
    return dropped;
}

HANDLE start_in_job(HANDLE job, wchar_t* command_line, STARTUPINFOW* si, DWORD* error) {
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, si, &pi)) {
        *error = GetLastError();
        return nullptr;
    }
    // Outside the job a stop could not end it, and the service would hang
    // in STOP_PENDING: such a child never runs.
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        *error = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    return pi.hProcess;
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
