#include "file_names.h"

#include <sys/stat.h>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

#ifdef _WIN32
// A UTF-8 name as Windows takes it, good until the next call; nullptr if it
// is not UTF-8 or too long.
const wchar_t* wide_name(const char* path) {
    static wchar_t name[32768];
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name, 32768) > 0 ? name : nullptr;
}
#endif

}  // namespace

#ifdef _WIN32

FileFacts file_facts(const char* path) {
    const wchar_t* name = wide_name(path);
    struct _stat64 st {};
    if (name == nullptr || _wstat64(name, &st) != 0) return FileFacts{FileFacts::Kind::kMissing, 0, 0};
    const FileFacts::Kind kind = (st.st_mode & _S_IFMT) == _S_IFREG   ? FileFacts::Kind::kPlain
                                 : (st.st_mode & _S_IFMT) == _S_IFDIR ? FileFacts::Kind::kFolder
                                 : (st.st_mode & _S_IFMT) == _S_IFIFO ? FileFacts::Kind::kPipe
                                                                      : FileFacts::Kind::kDevice;
    return FileFacts{kind, static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtime) * 1000000000LL};
}

std::FILE* open_file(const char* path, const char* mode) {
    wchar_t wide_mode[8] = {};
    for (int i = 0; mode[i] != '\0' && i < 7; ++i) wide_mode[i] = static_cast<wchar_t>(mode[i]);
    const wchar_t* name = wide_name(path);
    return name != nullptr ? _wfopen(name, wide_mode) : nullptr;
}

void utf8_arguments(int* argc, char*** argv) { utf8_arguments_of(GetCommandLineW(), argc, argv); }

bool utf8_arguments_of(const wchar_t* command, int* argc, char*** argv) {
    static char text[4 * 32768];
    static char* args[16384];
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(command, &count);
    if (wide == nullptr) return false;
    int used = 0;
    bool whole = count > 0 && count < static_cast<int>(sizeof args / sizeof args[0]);
    for (int i = 0; whole && i < count; ++i) {
        const int got = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text + used, static_cast<int>(sizeof text) - used,
                                            nullptr, nullptr);
        whole = got > 0;
        args[i] = text + used;
        used += got;
    }
    LocalFree(wide);
    if (!whole) return false;  // as the C runtime gave them
    args[count] = nullptr;
    *argc = count;
    *argv = args;
    return true;
}

namespace {

UINT console_page_before;

void give_console_page_back() { SetConsoleOutputCP(console_page_before); }

}  // namespace

void utf8_console() {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
        !GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))
        return;  // a pipe or a file: the bytes go as they are
    console_page_before = GetConsoleOutputCP();
    if (console_page_before == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
    std::atexit(give_console_page_back);
}

#else

FileFacts file_facts(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return FileFacts{FileFacts::Kind::kMissing, 0, 0};
    const FileFacts::Kind kind = S_ISREG(st.st_mode)    ? FileFacts::Kind::kPlain
                                 : S_ISDIR(st.st_mode)  ? FileFacts::Kind::kFolder
                                 : S_ISFIFO(st.st_mode) ? FileFacts::Kind::kPipe
                                                        : FileFacts::Kind::kDevice;
    return FileFacts{kind, static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::FILE* open_file(const char* path, const char* mode) { return std::fopen(path, mode); }

void utf8_arguments(int*, char***) {}

void utf8_console() {}

#endif
