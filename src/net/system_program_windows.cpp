// A program of the system folder, run for its output.
#include "net/system_program.h"

#include <cwchar>

namespace net {

namespace {

// Room for the pipe: more than such a program prints, so that it never
// waits on a full pipe while its output is waited for.
constexpr DWORD kPipeRoom = 65536;

// An attribute list is opaque: this much holds one of one attribute on
// every Windows that has them; a Windows that needs more refuses it.
constexpr std::size_t kAttributeListRoom = 256;

}  // namespace

DWORD system_program_output(const wchar_t* name, const wchar_t* arguments, DWORD wait_ms, char* out, std::size_t room,
                            std::size_t* got, DWORD* exit_code) {
    *got = 0;
    *exit_code = 0;
    // By its full path: a program of the same name in the working folder
    // or on PATH is never run in its place.
    wchar_t program[MAX_PATH];
    const UINT folder = GetSystemDirectoryW(program, MAX_PATH);
    if (folder == 0 || folder + 1 + std::wcslen(name) >= MAX_PATH) return ERROR_BUFFER_OVERFLOW;
    std::swprintf(program + folder, MAX_PATH - folder, L"\\%ls", name);
    wchar_t command[2 * MAX_PATH];  // CreateProcessW may write into its command line
    if (std::swprintf(command, sizeof command / sizeof *command, L"\"%ls\" %ls", program, arguments) < 0)
        return ERROR_BUFFER_OVERFLOW;

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, kPipeRoom)) return GetLastError();
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    // Only the pipe is inherited: every socket of this process is
    // inheritable, and a port-67 socket held by a child outlives a stop.
    alignas(8) unsigned char list_room[kAttributeListRoom];
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_room);
    SIZE_T list_size = sizeof list_room;
    HANDLE handles[] = {write_end};
    DWORD error = 0;
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        error = GetLastError();
        CloseHandle(read_end);
        CloseHandle(write_end);
        return error;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                   nullptr))
        error = GetLastError();
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = write_end;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    if (error == 0 &&
        !CreateProcessW(program, command, nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                        nullptr, nullptr, &si.StartupInfo, &pi))
        error = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(write_end);  // the child's copy is the only one left: its end ends the reading
    if (error != 0) {
        CloseHandle(read_end);
        return error;
    }
    CloseHandle(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, wait_ms) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        error = WAIT_TIMEOUT;
    } else if (!GetExitCodeProcess(pi.hProcess, exit_code)) {
        *exit_code = 0;
    }
    CloseHandle(pi.hProcess);
    DWORD read = 0;
    while (error == 0 && *got < room &&
           ReadFile(read_end, out + *got, static_cast<DWORD>(room - *got), &read, nullptr) && read > 0)
        *got += read;
    CloseHandle(read_end);
    return error;
}

}  // namespace net
