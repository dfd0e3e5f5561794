// Owners and rights of the service's files and folders.
#include "winservice/rights.h"

#include <aclapi.h>
#include <sddl.h>

#include "file_names.h"

namespace service {

Trustee trustee_of(PSID sid) {
    if (sid == nullptr) return Trustee::kOther;
    // SYSTEM, the Administrators, and the administrator installing: the
    // install runs with that account's rights anyway.
    if (owner_trusted(sid) || IsWellKnownSid(sid, WinCreatorOwnerSid)) return Trustee::kTrusted;
    static PSID trusted_installer = [] {
        PSID s = nullptr;
        ConvertStringSidToSidW(STATION_TRUSTED_INSTALLER, &s);
        return s;
    }();
    return trusted_installer != nullptr && EqualSid(sid, trusted_installer) ? Trustee::kTrusted : Trustee::kOther;
}

bool owner_of(const wchar_t* path, Trustee* owner) {
    const HANDLE h = CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const bool read = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr, nullptr,
                                      &sd) == ERROR_SUCCESS;
    if (read) *owner = trustee_of(sid);
    if (sd != nullptr) LocalFree(sd);
    CloseHandle(h);
    return read;
}


DWORD set_rights(HANDLE handle, const wchar_t* rights) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rights, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    DWORD result = ERROR_INVALID_SECURITY_DESCR;
    if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) && GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
        result = SetSecurityInfo(handle, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                     PROTECTED_DACL_SECURITY_INFORMATION,
                                 owner, nullptr, dacl, nullptr);
    LocalFree(sd);
    return result;
}

HANDLE open_itself(const wchar_t* path, bool* missing, bool change) {
    const DWORD access = change ? READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES : FILE_READ_ATTRIBUTES;
    HANDLE h = CreateFileW(path, access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = GetLastError();
    *missing = h == INVALID_HANDLE_VALUE && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    if (h == INVALID_HANDLE_VALUE) SetLastError(error);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace service
