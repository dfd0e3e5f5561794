// The program folder's fitness and rights.
#include "winservice/program_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

#include "winservice/common.h"
#include "winservice/rights.h"

namespace service {

const wchar_t kProgramFolderRights[] = L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" STATION_TRUSTED_INSTALLER
                                       L")(A;OICI;FRFX;;;BU)";
const wchar_t kProgramFileRights[] =
    L"O:BAG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" STATION_TRUSTED_INSTALLER L")(A;;FRFX;;;BU)";

const char* ancestor_refusal(Trustee owner, const AceFacts* aces, int count) {
    if (owner == Trustee::kOther) return "is owned by another user, who may change its rights";
    constexpr std::uint32_t kReplaces =
        DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD | GENERIC_ALL | GENERIC_WRITE;
    for (int i = 0; i < count; ++i) {
        const AceFacts& a = aces[i];
        if (a.who == Trustee::kOther && a.allow && !a.inherit_only && (a.mask & kReplaces) != 0)
            return "lets other users rename or delete what it holds, or change its rights";
    }
    return nullptr;
}

namespace {

// The owner and the DACL's entries of `path`; false where they cannot be
// read. A null DACL lets everyone do everything.
bool read_rights(const wchar_t* path, Trustee* owner, AceFacts* aces, int room, int* count) {
    PSID owner_sid = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner_sid, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    *owner = trustee_of(owner_sid);
    *count = 0;
    if (dacl == nullptr) {
        aces[(*count)++] = AceFacts{Trustee::kOther, true, false, GENERIC_ALL};
    } else {
        for (DWORD i = 0; i < dacl->AceCount && *count < room; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) continue;
            const ACE_HEADER* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // a denied entry is laid out alike
            aces[(*count)++] = AceFacts{trustee_of(const_cast<DWORD*>(&allowed->SidStart)),
                                        header->AceType == ACCESS_ALLOWED_ACE_TYPE,
                                        (header->AceFlags & INHERIT_ONLY_ACE) != 0, allowed->Mask};
        }
    }
    LocalFree(sd);
    return true;
}

}  // namespace

bool check_program_folder(const wchar_t* folder) {
    // Each folder above it, to the drive's root.
    wchar_t above[MAX_PATH];
    std::swprintf(above, MAX_PATH, L"%ls", folder);
    for (;;) {
        wchar_t* cut = std::wcsrchr(above, L'\\');
        if (cut == nullptr || cut == above) break;
        cut[cut - above == 2 && above[1] == L':' ? 1 : 0] = L'\0';  // "C:\" keeps its backslash
        Trustee owner = Trustee::kOther;
        AceFacts aces[64];
        int count = 0;
        if (!read_rights(above, &owner, aces, 64, &count)) {
            std::printf("station: the rights of %s, a folder above the program's, cannot be read (error %lu)\n",
                        narrow(above), GetLastError());
            return false;
        }
        if (const char* why = ancestor_refusal(owner, aces, count)) {
            std::printf("station: %s, a folder above the program's, %s: any user could then put another program in "
                        "the service's place. Choose a folder below one that only administrators may change "
                        "(Program Files is one), then install again.\n",
                        narrow(above), why);
            return false;
        }
        if (std::wcslen(above) <= 3) break;
    }
    // What the folder holds already, where it is there.
    wchar_t pattern[MAX_PATH], path[MAX_PATH];
    std::swprintf(pattern, MAX_PATH, L"%ls\\*", folder);
    WIN32_FIND_DATAW found;
    HANDLE each = FindFirstFileW(pattern, &found);
    if (each == INVALID_HANDLE_VALUE) return true;
    bool fit = true;
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        std::swprintf(path, MAX_PATH, L"%ls\\%ls", folder, found.cFileName);
        Trustee owner = Trustee::kOther;
        AceFacts aces[64];
        int count = 0;
        if (!read_rights(path, &owner, aces, 64, &count) || owner == Trustee::kOther) {
            std::printf("station: %s already holds %s, which another user owns: the program could load it in place of "
                        "its own. Remove it, or choose an empty folder, then install again.\n",
                        narrow(folder), narrow(found.cFileName));
            fit = false;
        }
    } while (fit && FindNextFileW(each, &found));
    FindClose(each);
    return fit;
}

bool secure_program_folder(const wchar_t* folder) {
    wchar_t pattern[MAX_PATH], path[MAX_PATH];
    std::swprintf(pattern, MAX_PATH, L"%ls\\*", folder);
    bool missing = false;
    HANDLE h = open_itself(folder, &missing);
    DWORD result = h == nullptr ? GetLastError() : set_rights(h, kProgramFolderRights);
    if (h != nullptr) CloseHandle(h);
    WIN32_FIND_DATAW found;
    HANDLE each = result == ERROR_SUCCESS ? FindFirstFileW(pattern, &found) : INVALID_HANDLE_VALUE;
    if (each != INVALID_HANDLE_VALUE) {
        do {
            if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
            std::swprintf(path, MAX_PATH, L"%ls\\%ls", folder, found.cFileName);
            h = open_itself(path, &missing);
            result = h == nullptr ? GetLastError() : set_rights(h, kProgramFileRights);
            if (h != nullptr) CloseHandle(h);
        } while (result == ERROR_SUCCESS && FindNextFileW(each, &found));
        FindClose(each);
    }
    if (result != ERROR_SUCCESS) {
        std::printf("station: %s could not be given the program folder's rights (error %lu)\n", narrow(folder), result);
        return false;
    }
    return true;
}

}  // namespace service
