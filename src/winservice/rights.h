// Owners and rights of the service's files and folders, set on each entry
// opened itself, never through a link. Windows only.
#pragma once

#include <windows.h>

// TrustedInstaller, as Windows' own program folders give it full control.
#define STATION_TRUSTED_INSTALLER L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

namespace service {

// Who owns a file or holds a right there, as the install judges it:
// SYSTEM, Administrators, TrustedInstaller, the administrator installing
// (this process's account); or anyone else.
enum class Trustee { kTrusted, kOther };
Trustee trustee_of(PSID sid);

// The owner of `path` itself (never what a link there points to), judged;
// false where it cannot be read.
bool owner_of(const wchar_t* path, Trustee* owner);

// Gives the object open as `handle` the owner and protected DACL of
// `rights` (SDDL) in one call. ERROR_SUCCESS or the error.
DWORD set_rights(HANDLE handle, const wchar_t* rights);

// Opens `path` itself, never what a link there points to, to change its
// rights or (`change` false) only to look at it; nullptr with *missing set if
// there is nothing.
HANDLE open_itself(const wchar_t* path, bool* missing, bool change = true);

}  // namespace service
