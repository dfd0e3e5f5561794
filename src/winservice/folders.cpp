// The service's folders and their rights: each entry is opened itself,
// never through a link, and given its owner and rights in one call.
#include "winservice/folders.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "winservice/common.h"
#include "winservice/rights.h"
#include "winservice/log.h"
#include "table/table.h"
#include "options.h"

namespace service {

namespace {

// The log folder's rights (see STATION_LOG_FOLDER_DACL), owned by the
// Administrators.
constexpr wchar_t kLogFolderRights[] = L"O:BAG:SY" STATION_LOG_FOLDER_DACL;
constexpr wchar_t kLogFileRights[] = L"O:BAG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;LS)(A;;FRFX;;;BU)";

// Administrators and SYSTEM change the table, the service's account and
// users read it; so too a file another user left in the folder, taken over.
constexpr wchar_t kTableRights[] = L"O:BAG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)(A;;FR;;;BU)";

// Every other entry of the log folder that another user owns, as
// planted_entry says. False after saying why.
bool settle_planted(const wchar_t* folder) {
    wchar_t pattern[MAX_PATH], path[MAX_PATH];
    std::swprintf(pattern, MAX_PATH, L"%ls\\*", folder);
    WIN32_FIND_DATAW found;
    HANDLE each = FindFirstFileW(pattern, &found);
    if (each == INVALID_HANDLE_VALUE) return true;
    bool settled = true;
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        std::swprintf(path, MAX_PATH, L"%ls\\%ls", folder, found.cFileName);
        Trustee owner = Trustee::kOther;
        const bool known = owner_of(path, &owner);
        const bool plain = (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
        switch (planted_entry(found.cFileName, known && owner == Trustee::kTrusted, plain)) {
            case Planted::kKeep:
                break;
            case Planted::kRemove:
                if (!DeleteFileW(path)) {
                    std::printf("station: %s, which another user left there, could not be removed (error %lu)\n",
                                narrow(path), GetLastError());
                    settled = false;
                }
                break;
            case Planted::kTakeOver: {
                bool missing = false;
                HANDLE h = open_itself(path, &missing);
                const DWORD result = h == nullptr ? GetLastError() : set_rights(h, kTableRights);
                if (h != nullptr) CloseHandle(h);
                if (result != ERROR_SUCCESS) {
                    std::printf("station: %s, which another user left there, could not be taken over (error %lu)\n",
                                narrow(path), result);
                    settled = false;
                }
                break;
            }
            case Planted::kRefuse:
                std::printf("station: %s is a folder or a link that another user left there. Remove it, then install "
                            "again.\n",
                            narrow(path));
                settled = false;
                break;
        }
    } while (settled && FindNextFileW(each, &found));
    FindClose(each);
    return settled;
}

// The log folder and its logs, each opened itself: a link refused, and with
// `change` the folder made, or each entry given the service's rights.
bool examine_log_folder(const wchar_t* folder, bool change) {
    if (!change && GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
        return true;  // the install makes it
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderRights, SDDL_REVISION_1, &sd, nullptr)) {
        std::printf("station: the log folder's rights could not be made (error %lu)\n", GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    const BOOL created = change ? CreateDirectoryW(folder, &attributes) : FALSE;
    if (!change) SetLastError(ERROR_ALREADY_EXISTS);
    const DWORD create_error = GetLastError();
    LocalFree(sd);
    if (created) return true;
    if (create_error != ERROR_ALREADY_EXISTS) {
        std::printf("station: the log folder %s could not be made (error %lu)\n", narrow(folder), create_error);
        return false;
    }

    wchar_t log_path[MAX_PATH], path[MAX_PATH];
    std::swprintf(log_path, MAX_PATH, L"%ls\\%ls", folder, kLogFile);
    for (int i = -1; i <= kOldLogs; ++i) {
        const bool is_folder = i < 0;
        if (is_folder)
            std::swprintf(path, MAX_PATH, L"%ls", folder);
        else
            log_name(log_path, i, path);
        bool missing = false;
        HANDLE h = open_itself(path, &missing, change);
        if (h == nullptr) {
            if (missing && !is_folder) continue;
            std::printf("station: %s could not be opened to %s (error %lu)\n", narrow(path),
                        change ? "set its rights" : "look at it", GetLastError());
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const char* wrong = GetFileInformationByHandle(h, &info)
                                ? log_entry_refusal(info.dwFileAttributes, info.nNumberOfLinks, is_folder)
                                : "cannot be examined";
        const DWORD result =
            wrong == nullptr && change ? set_rights(h, is_folder ? kLogFolderRights : kLogFileRights) : 0;
        CloseHandle(h);
        if (wrong != nullptr) {
            std::printf("station: %s %s: anyone may have made it there, to take over the service's log. Remove it, "
                        "then install again.\n",
                        narrow(path), wrong);
            return false;
        }
        if (result != ERROR_SUCCESS) {
            std::printf("station: %s could not be given the service's rights (error %lu)\n", narrow(path), result);
            return false;
        }
    }
    return change ? settle_planted(folder) : true;
}

}  // namespace

bool prepare_log_folder(const wchar_t* folder) { return examine_log_folder(folder, true); }

bool check_log_folder(const wchar_t* folder) { return examine_log_folder(folder, false); }


namespace {

// Whether the files at `a` and `b` hold the same bytes; false if either
// cannot be read. Opened as a reader that lets others go on writing: a
// viewer or an editor may hold the installed table.
bool same_content(const wchar_t* a, const wchar_t* b) {
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE fa = CreateFileW(a, GENERIC_READ, kShare, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE fb = CreateFileW(b, GENERIC_READ, kShare, nullptr, OPEN_EXISTING, 0, nullptr);
    bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE;
    static char ca[8192], cb[8192];
    for (DWORD ga = 0, gb = 0; same;) {
        same = ReadFile(fa, ca, sizeof ca, &ga, nullptr) && ReadFile(fb, cb, sizeof cb, &gb, nullptr) && ga == gb &&
               std::memcmp(ca, cb, ga) == 0;
        if (ga == 0) break;
    }
    if (fa != INVALID_HANDLE_VALUE) CloseHandle(fa);
    if (fb != INVALID_HANDLE_VALUE) CloseHandle(fb);
    return same;
}

// A plain file with no other name: one that may be kept where it is.
bool plain_file(const wchar_t* path) {
    bool missing = false;
    HANDLE h = open_itself(path, &missing, false);
    if (h == nullptr) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = GetFileInformationByHandle(h, &info) &&
                       log_entry_refusal(info.dwFileAttributes, info.nNumberOfLinks, false) == nullptr;
    CloseHandle(h);
    return plain;
}

// The table there is left as it stands, because `what` failed with
// `error`: the service serves it as before. Said, not fatal: an install
// that failed here would leave no service at all after an upgrade, whose
// older version is gone by now.
void left_as_it_stands(const wchar_t* installed, const char* what, DWORD error) {
    std::printf("Table: %s %s (error %lu), so it is left as it stands and the service serves it as before. To serve "
                "the new table, close the program that holds it, then install again.\n",
                narrow(installed), what, error);
}

}  // namespace

bool install_table(const wchar_t* logs, wchar_t* installed) {
    std::swprintf(installed, MAX_PATH, L"%ls\\%ls", logs, kTableFile);
    wchar_t given[MAX_PATH], source[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, instruments_path, -1, given, MAX_PATH) == 0 ||
        GetFullPathNameW(given, MAX_PATH, source, nullptr) == 0) {
        std::printf("station: the table's path %s cannot be used (error %lu)\n", instruments_path, GetLastError());
        return false;
    }
    const bool in_place = _wcsicmp(source, installed) == 0;  // edited where the service reads it
    const bool there = GetFileAttributesW(installed) != INVALID_FILE_ATTRIBUTES;
    // The same table again is no change: nothing to keep or replace.
    if (in_place || (there && plain_file(installed) && same_content(installed, source))) {
        std::printf("Table: %s, %d instrument%s: edit it there, then sc.exe control station paramchange.\n",
                    narrow(installed), instruments.count, instruments.count == 1 ? "" : "s");
        return true;
    }
    // What was there goes first, so that a link left there cannot take the
    // copy elsewhere; a table there that differs, edited by hand since, is
    // kept beside it.
    wchar_t kept[MAX_PATH];
    std::swprintf(kept, MAX_PATH, L"%ls\\%ls", logs, kTableBackupFile);
    if (there) {
        if (!MoveFileExW(installed, kept, MOVEFILE_REPLACE_EXISTING)) {
            left_as_it_stands(installed, "cannot be kept as instruments.old.txt", GetLastError());
            return true;
        }
        std::printf("Table: the one there before, which differs from the new one, is kept as %s.\n", narrow(kept));
    }
    if (!CopyFileW(source, installed, TRUE)) {
        const DWORD error = GetLastError();
        std::printf("station: copying the table %s to %s failed (error %lu)\n", narrow(source), narrow(installed),
                    error);
        if (!there || !MoveFileExW(kept, installed, 0)) return false;
        left_as_it_stands(installed, "could not be replaced", error);
        return true;
    }
    bool missing = false;
    HANDLE h = open_itself(installed, &missing);
    const DWORD result = h == nullptr ? GetLastError() : set_rights(h, kTableRights);
    if (h != nullptr) CloseHandle(h);
    if (result != ERROR_SUCCESS) {
        std::printf("station: the table %s could not be given its rights (error %lu)\n", narrow(installed), result);
        return false;
    }
    std::printf("Table: copied to %s, %d instrument%s: edit it there, then sc.exe control station paramchange.\n",
                narrow(installed), instruments.count, instruments.count == 1 ? "" : "s");
    return true;
}

}  // namespace service
