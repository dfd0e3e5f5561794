// A program of Windows' own, run for what it prints: the Windows Time
// service tells its status only through w32tm. Windows only.
#pragma once

#include <windows.h>

#include <cstddef>

namespace net {

// Runs `name` (a file of the system folder, taken from there and nowhere
// else) with `arguments`, and reads what it prints into `out` (at most
// `room` bytes; *got says how many). It inherits nothing of this process
// but its output pipe: no socket of port 67 lives on in it. One that has
// not ended within `wait_ms` is ended. 0, or the error that stopped it
// (WAIT_TIMEOUT for one that was ended); *exit_code is the exit code of
// one that ended on its own.
DWORD system_program_output(const wchar_t* name, const wchar_t* arguments, DWORD wait_ms, char* out,
                            std::size_t room, std::size_t* got, DWORD* exit_code);

}  // namespace net
