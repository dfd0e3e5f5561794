// For the tests under Wine: holds a file as a program that shares it with
// readers only would (a viewer that locks what it shows), for a while;
// with "read", for reading only, as a program that has a running program's
// file open may.
//   windows_file_holder PATH SECONDS [read]
// Exit 0 after the time; 1 if the file could not be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && !(argc == 4 && std::wcscmp(argv[3], L"read") == 0)) return 2;
    const DWORD access = argc == 4 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE f = CreateFileW(argv[1], access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10)) * 1000);
    CloseHandle(f);
    return 0;
}
