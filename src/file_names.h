// Files by name, the names kept as UTF-8 text: on Windows they are opened by
// their UTF-16 names, so that a path outside the ANSI code page works, and
// the command line is taken as UTF-16 for the same reason.
#pragma once

#include <cstddef>
#include <cstdio>

// What a name is, looked at rather than opened.
struct FileFacts {
    enum class Kind { kMissing, kPlain, kFolder, kPipe, kDevice };
    Kind kind;
    long long size;
    long long written_ns;  // when it was last written, in ns of the epoch (whole seconds on Windows)
};
FileFacts file_facts(const char* path);

// std::fopen, by a UTF-8 name.
std::FILE* open_file(const char* path, const char* mode);

// Makes `path` hold `len` bytes of `text`, whole: they are written to a
// temporary file first (PATH.new; on Windows a name of its own each time,
// PATH.PID-N.new, made new), which then takes the name's place, so that a
// reader sees the old file or the new one, never half of one. The file may
// be read by anyone (0644), whatever the process's umask. On Windows a
// reader that holds the old file open does not stop the replacement, where
// the system allows that (NTFS, Windows 10 1709 and later); elsewhere it is
// tried again at the next write; and only a plain file this account, SYSTEM
// or the Administrators own is replaced (else ERROR_INVALID_OWNER). 0, or
// the system's error code.
long replace_file(const char* path, const char* text, std::size_t len);

// On Windows, the arguments made anew from the command line's UTF-16, as
// UTF-8 (the C runtime's are in the ANSI code page, with "?" for what it
// lacks); elsewhere they stay as they are.
void utf8_arguments(int* argc, char*** argv);

#ifdef _WIN32
// The same for the command line `command`: its arguments as UTF-8 into
// *argc and *argv (buffers reused by the next call); false, leaving both as
// they were, when it cannot be split or does not fit.
bool utf8_arguments_of(const wchar_t* command, int* argc, char*** argv);

// Whether `sid` (a PSID) is this process's own account's, SYSTEM's or the
// Administrators': the owners of a file that replace_file replaces.
bool owner_trusted(void* sid);
#endif

// On Windows, a console that standard output or error writes to is set to
// show UTF-8 for this run, as every line the tool prints is (paths among
// them), and given its code page back at the exit; elsewhere nothing.
void utf8_console();
