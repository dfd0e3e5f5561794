// The folder of the service's program: the install's copy of station.exe,
// or the package's, wherever the administrator chose to put it. Whoever
// may change that folder, or one above it, may put another program in its
// place, which the service then runs with its rights. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>

#include "winservice/rights.h"

namespace service {

// One entry of a folder's DACL, as read.
struct AceFacts {
    Trustee who;
    bool allow;
    bool inherit_only;  // for what is made below it, not the folder itself
    std::uint32_t mask;
};

// Why a folder above the program's lets another user replace what is below
// it, by renaming a folder and building the path again, or by changing its
// rights: it is owned by another, or allows another DELETE, WRITE_DAC,
// WRITE_OWNER, the deletion of what it holds, or generic write or all.
// Adding a folder of one's own (a drive root allows it) is no such right.
// nullptr when it does not.
const char* ancestor_refusal(Trustee owner, const AceFacts* aces, int count);

// The program folder's rights: SYSTEM, Administrators and TrustedInstaller
// change it, users read and run what it holds. Protected, so that nothing
// inherited from above applies (a drive root lets every user change what is
// made below it).
extern const wchar_t kProgramFolderRights[];
extern const wchar_t kProgramFileRights[];

// Refuses, changing nothing, a folder whose folders above let other users
// change them, or that already holds a file another user owns (a library
// the program would load from its own folder, say). True when it is fit,
// or not made yet. False after saying why.
bool check_program_folder(const wchar_t* folder);

// Gives the folder and the files in it their rights. False after saying why.
bool secure_program_folder(const wchar_t* folder);

}  // namespace service
