#include "winservice/common.h"

#include <shlobj.h>

#include <cstdio>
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
    static char texts[4][4 * MAX_PATH + kCommandLineSize];
    static int next;
    char* text = texts[next];
    next = (next + 1) % 4;
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof texts[0], nullptr, nullptr) == 0) text[0] = '\0';
    return text;
}

const wchar_t* widen(const char* ascii) {
    static wchar_t texts[4][64];
    static int next;
    wchar_t* text = texts[next];
    next = (next + 1) % 4;
    int i = 0;
    for (; ascii[i] != '\0' && i < 63; ++i) text[i] = static_cast<wchar_t>(static_cast<unsigned char>(ascii[i]));
    text[i] = L'\0';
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

void exit_status_text(long code, char (&text)[16]) {
    const auto status = static_cast<unsigned long>(code) & 0xFFFFFFFFul;
    if ((status & 0xF0000000ul) == 0xC0000000ul)
        std::snprintf(text, sizeof text, "0x%08lX", status);
    else
        std::snprintf(text, sizeof text, "%ld", code);
}

const char* failure_hint(const char* line) {
    // Port 67 held by another program (a DHCP server, or another copy), in
    // a single run's words or a lab's.
    if (std::strstr(line, "error code : 10048") != nullptr || std::strstr(line, "error code : 10013") != nullptr ||
        std::strstr(line, "error code 10048)") != nullptr || std::strstr(line, "error code 10013)") != nullptr)
        return "; netstat -abno, in a console opened as administrator, names the program that holds UDP port 67";
    return "";
}

Planted planted_entry(const wchar_t* name, bool owner_trusted, bool plain_file) {
    if (!plain_file) return owner_trusted ? Planted::kKeep : Planted::kRefuse;
    if (owner_trusted) return Planted::kKeep;
    if (_wcsnicmp(name, L"status.", 7) == 0) return Planted::kRemove;  // status.json, status.html, status.json.*.new
    return Planted::kTakeOver;
}

bool resumed(DWORD power_event) { return power_event == PBT_APMRESUMEAUTOMATIC || power_event == PBT_APMRESUMESUSPEND; }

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

long run_child(wchar_t* command_line, HANDLE job, const ChildHost& host, DWORD* error) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (host.output != nullptr) {
        if (!CreatePipe(&read_end, &write_end, &inherited, 0)) {
            *error = GetLastError();
            return -1;
        }
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = si.hStdError = write_end != nullptr ? write_end : nul;
    PROCESS_INFORMATION pi{};
    const DWORD flags = kChildCreationFlags | host.priority_class | (job != nullptr ? CREATE_SUSPENDED : 0);
    bool running = CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
    if (!running) *error = GetLastError();
    // Asked again of the process made: Wine takes the class from this call
    // alone, not from the creation flag.
    if (running && host.priority_class != 0) SetPriorityClass(pi.hProcess, host.priority_class);
    // Outside the job a stop could not end it, and the service would hang
    // in STOP_PENDING: such a child never runs.
    if (running && job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) {
        *error = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        running = false;
    }
    if (write_end != nullptr) CloseHandle(write_end);  // the child's copy is the only one left: its end ends the reading
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!running) {
        if (read_end != nullptr) CloseHandle(read_end);
        return -1;
    }
    if (job != nullptr) ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    if (host.started != nullptr) host.started(host.context);
    if (read_end != nullptr) {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) host.output(host.context, chunk, got);
        CloseHandle(read_end);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<long>(code);
}

}  // namespace service
