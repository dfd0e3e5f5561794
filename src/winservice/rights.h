// Owners and rights of the service's files and folders, set on each entry
// opened itself, never through a link. Windows only.
#pragma once

#include <windows.h>

namespace service {

// Gives the object open as `handle` the owner and protected DACL of
// `rights` (SDDL) in one call. ERROR_SUCCESS or the error.
DWORD set_rights(HANDLE handle, const wchar_t* rights);

// Opens `path` itself, never what a link there points to, to change its
// rights or (`change` false) only to look at it; nullptr with *missing set if
// there is nothing.
HANDLE open_itself(const wchar_t* path, bool* missing, bool change = true);

}  // namespace service
