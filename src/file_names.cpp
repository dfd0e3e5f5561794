#include "file_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

bool owner_trusted(void* sid) {
    if (sid == nullptr) return false;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
    static BYTE user[256];
    static const bool have_user = [] {
        HANDLE token = nullptr;
        DWORD size = 0;
        const bool got = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                         GetTokenInformation(token, TokenUser, user, sizeof user, &size);
        if (token != nullptr) CloseHandle(token);
        return got;
    }();
    return have_user && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

namespace {

// 0 where `target` may be replaced: not there, or a plain file that this
// account, SYSTEM or the Administrators own. Another's file there (made
// before the service's folder was its own) is left as it stands.
DWORD replaceable(const wchar_t* target) {
    const HANDLE h = CreateFileW(target, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? 0 : GetLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD error = 0;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        error = ERROR_INVALID_OWNER;
    else if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
                 ERROR_SUCCESS ||
             !owner_trusted(owner))
        error = ERROR_INVALID_OWNER;
    if (sd != nullptr) LocalFree(sd);
    CloseHandle(h);
    return error;
}

}  // namespace

long replace_file(const char* path, const char* text, std::size_t len) {
    static wchar_t target[32768], temporary[32768 + 48];
    const wchar_t* name = wide_name(path);
    if (name == nullptr || std::wcslen(name) + 5 >= sizeof target / sizeof target[0]) return ERROR_INVALID_NAME;
    std::wcscpy(target, name);
    if (const DWORD refused = replaceable(target)) return static_cast<long>(refused);
    // A name of its own each time, made new: a file someone left at a
    // temporary name, held open or not, stops no write.
    static unsigned counter = 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; h == INVALID_HANDLE_VALUE && tries < 8; ++tries) {
        std::swprintf(temporary, sizeof temporary / sizeof temporary[0], L"%ls.%lu-%u.new", name,
                      GetCurrentProcessId(), ++counter);
        h = CreateFileW(temporary, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return static_cast<long>(GetLastError());
    DWORD wrote = 0;
    if (len > 0xFFFFFFFFu || !WriteFile(h, text, static_cast<DWORD>(len), &wrote, nullptr) || wrote != len) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        DeleteFileW(temporary);
        return static_cast<long>(error != 0 ? error : ERROR_WRITE_FAULT);
    }
    // The rename by the handle, with POSIX semantics: the old file goes
    // from its name even while a reader holds it open.
    alignas(FILE_RENAME_INFO) static unsigned char room[sizeof(FILE_RENAME_INFO) + sizeof target];
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(room);
    std::memset(room, 0, sizeof(FILE_RENAME_INFO));
    rename->Flags = 0x1 | 0x2;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
    rename->FileNameLength = static_cast<DWORD>(std::wcslen(target) * sizeof(wchar_t));
    std::memcpy(rename->FileName, target, rename->FileNameLength + sizeof(wchar_t));
    const FILE_INFO_BY_HANDLE_CLASS rename_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    const bool renamed = SetFileInformationByHandle(h, rename_ex, rename,
                                                    static_cast<DWORD>(sizeof(FILE_RENAME_INFO) +
                                                                       rename->FileNameLength)) != 0;
    CloseHandle(h);
    if (renamed) return 0;
    // An older system, or a file system without it: the plain replacement.
    if (MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD error = GetLastError();
    DeleteFileW(temporary);
    return static_cast<long>(error);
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

long replace_file(const char* path, const char* text, std::size_t len) {
    char temporary[4096 + 8];
    if (std::snprintf(temporary, sizeof temporary, "%s.new", path) >= static_cast<int>(sizeof temporary))
        return ENAMETOOLONG;
    // Never through a link someone left at the temporary name.
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    const int mode = ::fchmod(fd, 0644) == 0 ? 0 : errno;  // readable by all, whatever the umask
    if (::close(fd) != 0 || mode != 0 || ::rename(temporary, path) != 0) {
        const int error = mode != 0 ? mode : errno;
        ::unlink(temporary);
        return error;
    }
    return 0;
}

void utf8_arguments(int*, char***) {}

void utf8_console() {}

#endif
