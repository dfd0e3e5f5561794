// For the tests under Wine: holds a file as a program that shares it with
// readers only would (a viewer that locks what it shows), for a while.
//   windows_file_holder PATH SECONDS
// Exit 0 after the time; 1 if the file could not be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    HANDLE f = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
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
