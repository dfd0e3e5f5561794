// The Windows service's own pieces, under Wine: the command line each run
// gets, the log's rotation, the pending deletions an install clears, the
// log folder entries it refuses, and a run's child held by the job.
#include <gtest/gtest.h>

#include <cwchar>

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "winservice/common.h"
#include "winservice/log.h"
#include "winservice/folders.h"
#include "winservice/program_folder.h"

namespace {

// What the C runtime of the child makes of a command line.
std::vector<std::wstring> parsed(const wchar_t* line) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(line, &count);
    std::vector<std::wstring> out(words, words + count);
    LocalFree(words);
    return out;
}

TEST(ServiceCommandLine, EveryArgumentComesBackUnchanged) {
    const std::vector<std::wstring> args = {
        L"C:\\Program Files\\station\\station.exe",
        L"--instrument-name",
        L"ms-\"\\9",
        L"a b",
        L"",
        L"trailing\\",
        L"two\\\\\"quotes\"",
        L"tab\there",
        L"\\\\server\\share\\",
    };
    wchar_t line[service::kCommandLineSize] = L"";
    for (const std::wstring& a : args) ASSERT_TRUE(service::append_argument(line, service::kCommandLineSize, a.c_str()));
    EXPECT_EQ(parsed(line), args) << std::string(line, line + wcslen(line)).c_str();
}

TEST(ServiceCommandLine, APlainArgumentIsNotQuoted) {
    wchar_t line[64] = L"";
    service::append_argument(line, 64, L"--service");
    service::append_argument(line, 64, L"10.1.1.20");
    EXPECT_STREQ(line, L"--service 10.1.1.20");
}

TEST(ServiceCommandLine, ALineThatWouldNotFitIsRefused) {
    wchar_t line[8] = L"";
    EXPECT_TRUE(service::append_argument(line, 8, L"abc"));
    EXPECT_FALSE(service::append_argument(line, 8, L"defgh"));
}

// Paths in the lines the tool prints and logs are UTF-8, whole, whatever
// letters they hold and whatever the ANSI code page: one line never mixes
// the two, and no "?" stands for a letter.
TEST(ServiceText, APathIsUtf8WholeWhateverItsLetters) {
    const struct {
        const wchar_t* wide;
        const char* utf8;
    } cases[] = {
        {L"C:\\ProgramData\\station\\station.log", "C:\\ProgramData\\station\\station.log"},
        {L"C:\\Labor\\Ger\u00e4te.txt", "C:\\Labor\\Ger\xc3\xa4te.txt"},
        {L"D:\\\u0421\u0442\u0435\u043d\u0434\\instruments.txt",
         "D:\\\xd0\xa1\xd1\x82\xd0\xb5\xd0\xbd\xd0\xb4\\instruments.txt"},
        {L"C:\\\u5b9f\u9a13\u5ba4\\x", "C:\\\xe5\xae\x9f\xe9\xa8\x93\xe5\xae\xa4\\x"},
    };
    for (const auto& c : cases) EXPECT_STREQ(service::narrow(c.wide), c.utf8);
    // Four in one message, each its own.
    const char* a = service::narrow(L"a");
    const char* b = service::narrow(L"b");
    const char* c = service::narrow(L"c");
    const char* d = service::narrow(L"d");
    EXPECT_EQ(std::string(a) + b + c + d, "abcd");
}

TEST(ServiceStartType, EachWordNamesItsStartType) {
    EXPECT_EQ(service::start_type_named("auto"), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(service::start_type_named("manual"), static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(service::start_type_named("disabled"), static_cast<DWORD>(SERVICE_DISABLED));
    for (const char* other : {"", "Auto", "automatic", "boot", "2", "disabled "})
        EXPECT_EQ(service::start_type_named(other), 0u) << other;
}

class ServiceLog : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::swprintf(folder_, MAX_PATH, L"%lsstation-log-test-%lu", temp, GetCurrentProcessId());
        CreateDirectoryW(folder_, nullptr);
        std::swprintf(log_, MAX_PATH, L"%ls\\station.log", folder_);
        std::swprintf(old_, MAX_PATH, L"%ls\\station.old.log", folder_);
        std::swprintf(old2_, MAX_PATH, L"%ls\\station.old.2.log", folder_);
        std::swprintf(old3_, MAX_PATH, L"%ls\\station.old.3.log", folder_);
    }
    void TearDown() override {
        for (const wchar_t* path : {log_, old_, old2_, old3_}) DeleteFileW(path);
        RemoveDirectoryW(folder_);
    }
    static LONGLONG size_of(const wchar_t* path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return -1;
        return static_cast<LONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    }
    void fill(const wchar_t* path, LONGLONG bytes, char c) {
        HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::string block(4096, c);
        for (LONGLONG left = bytes; left > 0; left -= 4096) {
            DWORD written;
            WriteFile(f, block.data(), static_cast<DWORD>(left < 4096 ? left : 4096), &written, nullptr);
        }
        CloseHandle(f);
    }
    // Holds `path` open as a viewer does, without leave to move or delete it.
    static HANDLE view(const wchar_t* path) {
        return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    static std::string content_of(const wchar_t* path) {
        std::string text(4096, '\0');
        HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD got = 0;
        ReadFile(f, &text[0], static_cast<DWORD>(text.size()), &got, nullptr);
        CloseHandle(f);
        text.resize(got);
        return text;
    }
    wchar_t folder_[MAX_PATH], log_[MAX_PATH], old_[MAX_PATH], old2_[MAX_PATH], old3_[MAX_PATH];
};

TEST_F(ServiceLog, ThreeOlderLogsAreKept) {
    fill(old3_, 5, '3');  // the oldest goes
    fill(old2_, 4, '2');
    fill(old_, 3, '1');
    fill(log_, service::kLogLimit, 'x');
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    service::log_write(&log, "abc", 3);
    service::log_close(&log);
    EXPECT_EQ(size_of(log_), 3);
    EXPECT_EQ(size_of(old_), service::kLogLimit);
    EXPECT_EQ(content_of(old2_), "111");
    EXPECT_EQ(content_of(old3_), "2222");
}

// A viewer or a backup holding the log without leave to move it: the log
// grows on, and the move is tried again at each write, up to twice the
// limit; past that nothing more is written until it can be moved.
TEST_F(ServiceLog, AMoveThatFailsIsTriedAgainAndTheLogStaysBounded) {
    fill(log_, service::kLogLimit, 'x');
    HANDLE viewer = view(log_);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    service::log_write(&log, "abc", 3);
    EXPECT_EQ(size_of(log_), service::kLogLimit + 3) << "written on, the move having failed";
    EXPECT_EQ(size_of(old_), -1);
    const std::string more(service::kLogLimit, 'y');
    service::log_write(&log, more.data(), static_cast<DWORD>(more.size()));
    EXPECT_EQ(size_of(log_), service::kLogLimit + 3) << "past twice the limit: not written";
    CloseHandle(viewer);
    service::log_write(&log, "def", 3);
    service::log_close(&log);
    EXPECT_EQ(size_of(old_), service::kLogLimit + 3);
    EXPECT_EQ(content_of(log_), "def");
}

// A viewer holding an older log without leave to move it: nothing is moved
// onto another log and nothing is lost; the log grows on, and once the
// viewer lets go, each log moves a place further.
TEST_F(ServiceLog, AnOlderLogHeldOpenKeepsEveryLogWhereItIs) {
    fill(old_, 3, '1');
    fill(log_, service::kLogLimit, 'x');
    HANDLE viewer = view(old_);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    service::log_write(&log, "abc", 3);
    EXPECT_EQ(size_of(log_), service::kLogLimit + 3) << "written on, the move having waited";
    EXPECT_EQ(content_of(old_), "111");
    wchar_t moving[MAX_PATH];
    std::swprintf(moving, MAX_PATH, L"%ls.moving", log_);
    EXPECT_EQ(size_of(moving), -1);
    CloseHandle(viewer);
    service::log_write(&log, "def", 3);
    service::log_close(&log);
    EXPECT_EQ(content_of(old2_), "111");
    EXPECT_EQ(size_of(old_), service::kLogLimit + 3);
    EXPECT_EQ(content_of(log_), "def");
}

// A line whose stamp would still fit under the limit, but not the line: the
// log moves before the stamp, never between the two.
TEST_F(ServiceLog, AStampedLineIsNeverSplitByAMove) {
    fill(log_, service::kLogLimit - 30, 'x');
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    bool at_line_start = true;
    service::log_write_stamped(&log, "a line\n", 7, &at_line_start);
    service::log_close(&log);
    EXPECT_EQ(size_of(old_), service::kLogLimit - 30);
    const std::string now = content_of(log_);
    EXPECT_EQ(now.size(), 27u + 7u) << now;
    EXPECT_EQ(now.substr(27), "a line\n") << now;
}

// Moved away (or deleted) while the service holds it open: the next write
// makes it anew, and nothing goes to the file that went.
TEST_F(ServiceLog, ALogMovedAwayWhileOpenIsMadeAgainAtTheNextWrite) {
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    service::log_write(&log, "abc", 3);
    ASSERT_TRUE(MoveFileW(log_, old3_));
    service::log_write(&log, "def", 3);
    service::log_close(&log);
    EXPECT_EQ(content_of(log_), "def");
    EXPECT_EQ(content_of(old3_), "abc");
}

TEST_F(ServiceLog, ALogAtTheLimitIsKeptAsTheOldOneAndANewOneBegun) {
    fill(old_, 10, 'o');  // an older one still there is replaced
    fill(log_, service::kLogLimit, 'x');
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    service::log_write(&log, "abc", 3);
    service::log_close(&log);
    EXPECT_EQ(size_of(old_), service::kLogLimit);
    EXPECT_EQ(size_of(log_), 3);
}

TEST_F(ServiceLog, BelowTheLimitItAppends) {
    fill(log_, service::kLogLimit - 3, 'x');
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    service::log_write(&log, "abc", 3);
    service::log_close(&log);
    EXPECT_EQ(size_of(log_), service::kLogLimit);
    EXPECT_EQ(size_of(old_), -1);
}

TEST_F(ServiceLog, MarksStandOnLinesOfTheirOwn) {
    service::Log log{};
    ASSERT_TRUE(service::log_open(&log, folder_));
    service::log_mark(&log, "run started", false);
    service::log_write(&log, "-----DONE!-----", 15);
    service::log_mark(&log, "run ended with exit status 0; the next starts in 2 s", true);
    service::log_close(&log);
    char text[256] = {};
    HANDLE f = CreateFileW(log_, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    ReadFile(f, text, sizeof text - 1, &got, nullptr);
    CloseHandle(f);
    unsigned y, mo, d, h, mi, s;
    char rest[200];
    char sign;
    unsigned zh, zm;
    ASSERT_EQ(std::sscanf(text, "==== %4u-%2u-%2u %2u:%2u:%2u %c%2u:%2u run started\r\n%199[^\n]", &y, &mo, &d, &h, &mi,
                          &s, &sign, &zh, &zm, rest),
              10)
        << text;
    EXPECT_TRUE(sign == '+' || sign == '-') << "the UTC offset: " << text;
    const std::string all(text, got);
    const std::string tail = "-----DONE!-----\r\n==== ";
    EXPECT_NE(all.find(tail), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 55), " run ended with exit status 0; the next starts in 2 s\r\n");
}

TEST_F(ServiceLog, AFolderThatCannotBeWrittenLeavesTheRunAlone) {
    service::Log log{};
    EXPECT_FALSE(service::log_open(&log, L"Q:\\no\\such\\folder"));
    service::log_write(&log, "abc", 3);  // passed over, no crash
    service::log_mark(&log, "run started", false);
    service::log_close(&log);
}

}  // namespace

namespace {

// ---- Pending deletions: an install keeps its own program.

std::vector<wchar_t> multi(std::initializer_list<const wchar_t*> strings) {
    std::vector<wchar_t> out;
    for (const wchar_t* s : strings) out.insert(out.end(), s, s + wcslen(s) + 1);
    out.push_back(L'\0');
    return out;
}

struct PendingCase {
    const char* what;
    std::vector<wchar_t> data;
    int dropped;
    std::vector<wchar_t> kept;
};

// A crash's status as administrators look it up; any other as it is.
TEST(RunEnd, ACrashIsShownInHexadecimal) {
    const struct {
        long code;
        const char* text;
    } cases[] = {{0, "0"}, {1, "1"}, {2, "2"}, {-1, "-1"}, {-1073741819, "0xC0000005"}, {-1073741510, "0xC000013A"},
                 {-1073740791, "0xC0000409"}};
    for (const auto& c : cases) {
        char text[16];
        service::exit_status_text(c.code, text);
        EXPECT_STREQ(text, c.text) << c.code;
    }
}

// Port 67 held: the failure names what shows the program that holds it.
TEST(RunEnd, APortHeldNamesWhatShowsItsHolder) {
    const char* netstat = "; netstat -abno, in a console opened as administrator, names the program that holds UDP port 67";
    EXPECT_STREQ(service::failure_hint("Starting to bind...Bind failed with error code : 10048"), netstat);
    EXPECT_STREQ(service::failure_hint("Starting to bind...Bind failed with error code : 10013"), netstat);
    EXPECT_STREQ(service::failure_hint("Starting to bind...Bind failed with error code : 10049"), "");
    // The service's runs are labs, which say it in their own words.
    EXPECT_STREQ(service::failure_hint("station: port 67 cannot be bound (error code 10048): station --check says why"),
                 netstat);
    EXPECT_STREQ(service::failure_hint("station: port 67 cannot be bound (error code 10013): station --check says why"),
                 netstat);
    EXPECT_STREQ(service::failure_hint("station: port 67 cannot be bound (error code 10022): station --check says why"),
                 "");
    EXPECT_STREQ(service::failure_hint(""), "");
}

// A folder above the program's that lets another user rename what it holds
// or change its rights is refused; one that only lets users make folders of
// their own (a drive root) is not.
TEST(ProgramFolder, AFolderAboveWhereUsersMayReplaceItIsRefused) {
    using service::AceFacts;
    using service::Trustee;
    constexpr Trustee kOk = Trustee::kTrusted, kUser = Trustee::kOther;
    constexpr std::uint32_t kModify = 0x1301bf, kReadRun = 0x1200a9, kAddFolder = FILE_ADD_SUBDIRECTORY;
    const struct {
        const char* what;
        Trustee owner;
        std::vector<AceFacts> aces;
        bool refused;
    } cases[] = {
        {"a drive root as Windows sets it", kOk,
         {{kOk, true, false, FILE_ALL_ACCESS}, {kUser, true, false, kReadRun}, {kUser, true, false, kAddFolder},
          {kUser, true, true, kModify}, {kOk, true, true, GENERIC_ALL}},
         false},
        {"Program Files", kOk, {{kOk, true, false, FILE_ALL_ACCESS}, {kUser, true, false, kReadRun}}, false},
        {"a folder made below a drive root (D:\\Apps)", kOk,
         {{kOk, true, false, FILE_ALL_ACCESS}, {kUser, true, false, kModify}}, true},
        {"owned by a user", kUser, {{kOk, true, false, FILE_ALL_ACCESS}}, true},
        {"users may change its rights", kOk, {{kUser, true, false, WRITE_DAC}}, true},
        {"users may delete what it holds", kOk, {{kUser, true, false, FILE_DELETE_CHILD}}, true},
        {"users may write, generically", kOk, {{kUser, true, false, GENERIC_WRITE}}, true},
        {"no DACL at all, as read", kOk, {{kUser, true, false, GENERIC_ALL}}, true},
        {"a deny of deletion to users", kOk, {{kUser, false, false, DELETE}, {kUser, true, false, kReadRun}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* why = service::ancestor_refusal(c.owner, c.aces.data(), static_cast<int>(c.aces.size()));
        EXPECT_EQ(why != nullptr, c.refused) << (why != nullptr ? why : "");
    }
}

// The program folder's rights: administrators, SYSTEM and TrustedInstaller
// change it, users read and run, nothing inherited from above.
TEST(ProgramFolder, ItsRightsAreProtectedAndUsersOnlyReadAndRun) {
    for (const wchar_t* rights : {service::kProgramFolderRights, service::kProgramFileRights}) {
        const std::wstring r = rights;
        EXPECT_EQ(r.rfind(L"O:BAG:SYD:PAI", 0), 0u) << "owned by Administrators, protected";
        EXPECT_NE(r.find(L";FA;;;SY)"), std::wstring::npos);
        EXPECT_NE(r.find(L";FA;;;BA)"), std::wstring::npos);
        EXPECT_NE(r.find(L";FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"),
                  std::wstring::npos);
        EXPECT_NE(r.find(L";FRFX;;;BU)"), std::wstring::npos);
        EXPECT_EQ(r.find(L"AU)"), std::wstring::npos);
        EXPECT_EQ(r.find(L"WD)"), std::wstring::npos);
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(rights, SDDL_REVISION_1, &sd, nullptr));
        LocalFree(sd);
    }
}

// What the install does with each entry of the log folder that another
// user left there before the folder was the service's own.
TEST(LogFolder, WhatAnotherUserLeftThereIsRemovedTakenOverOrRefused) {
    using service::Planted;
    const struct {
        const wchar_t* name;
        bool owner_trusted, plain;
        Planted action;
    } cases[] = {
        {L"station.log", true, true, Planted::kKeep},
        {L"status.json", true, true, Planted::kKeep},
        {L"status.html", false, true, Planted::kRemove},  // a page of another's, shown by the shortcut
        {L"status.json", false, true, Planted::kRemove},
        {L"status.json.4242-1.new", false, true, Planted::kRemove},
        {L"STATUS.HTML", false, true, Planted::kRemove},
        {L"instruments.txt", false, true, Planted::kTakeOver},  // the same table, kept: now the administrators'
        {L"notes.txt", false, true, Planted::kTakeOver},
        {L"version.dll", false, true, Planted::kTakeOver},
        {L"status.html", false, false, Planted::kRefuse},  // a folder or a link there
        {L"old", true, false, Planted::kKeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.name)) + (c.owner_trusted ? " trusted" : " another's"));
        EXPECT_EQ(service::planted_entry(c.name, c.owner_trusted, c.plain), c.action);
    }
}

// The log folder made anew by the service has the install's rights, but
// for the owner, which the service's account cannot give.
TEST(LogFolder, MadeAnewItHasTheInstallsRights) {
    const std::wstring remade = service::kRemadeLogFolderRights;
    EXPECT_EQ(remade.rfind(L"D:PAI", 0), 0u) << "protected, nothing inherited from ProgramData";
    EXPECT_EQ(remade.find(L"O:"), std::wstring::npos);
    EXPECT_NE(remade.find(L"(A;OICI;0x1301bf;;;LS)"), std::wstring::npos);
    EXPECT_EQ(remade.find(L"WD)"), std::wstring::npos);
    EXPECT_EQ(remade.find(L";AU)"), std::wstring::npos);
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(remade.c_str(), SDDL_REVISION_1, &sd, nullptr));
    LocalFree(sd);
}

// A resume is passed on to the lab, whose clock then waits for the time
// service; the other power events are not.
TEST(PowerEvents, OnlyAResumeIsPassedOn) {
    const struct {
        DWORD event;
        bool resume;
    } cases[] = {
        {PBT_APMRESUMEAUTOMATIC, true}, {PBT_APMRESUMESUSPEND, true}, {PBT_APMSUSPEND, false},
        {PBT_APMPOWERSTATUSCHANGE, false}, {PBT_POWERSETTINGCHANGE, false},
    };
    for (const auto& c : cases) EXPECT_EQ(service::resumed(c.event), c.resume) << c.event;
}

TEST(PendingDeletion, OnlyTheProgramsOwnEntriesGo) {
    const wchar_t* program = L"C:\\Program Files\\station\\station.exe";
    const PendingCase cases[] = {
        {"our deletion alone", multi({L"\\??\\C:\\Program Files\\station\\station.exe", L""}), 1, {}},
        {"another program's entries stay",
         multi({L"\\??\\C:\\a.tmp", L"", L"\\??\\C:\\Program Files\\station\\station.exe", L"", L"\\??\\C:\\b.new",
                L"!\\??\\C:\\b.dll"}),
         1, multi({L"\\??\\C:\\a.tmp", L"", L"\\??\\C:\\b.new", L"!\\??\\C:\\b.dll"})},
        {"in another case, without the prefix", multi({L"c:\\program files\\STATION\\station.exe", L""}), 1, {}},
        {"a rename away from it goes too",
         multi({L"\\??\\C:\\Program Files\\station\\station.exe", L"\\??\\C:\\old.exe"}), 1, {}},
        {"a longer name is another file", multi({L"\\??\\C:\\Program Files\\station\\station.exe.old", L""}), 0,
         multi({L"\\??\\C:\\Program Files\\station\\station.exe.old", L""})},
        {"nothing pending", multi({}), 0, {}},
    };
    for (const PendingCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<wchar_t> kept = {L'x'};
        EXPECT_EQ(service::drop_pending(c.data.data(), c.data.size(), program, &kept), c.dropped);
        EXPECT_EQ(kept, c.kept);
    }
}

// ---- The log folder found in place at install.

TEST(LogFolder, ALinkOrAnEntryOfTheWrongKindIsRefused) {
    struct Case {
        DWORD attributes, links;
        bool is_folder;
        const char* refusal;
    } const cases[] = {
        {FILE_ATTRIBUTE_DIRECTORY, 1, true, nullptr},
        {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 1, true,
         "is a link (a reparse point) to somewhere else"},
        {FILE_ATTRIBUTE_NORMAL, 1, true, "is not a folder"},
        {FILE_ATTRIBUTE_ARCHIVE, 1, false, nullptr},
        {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 1, false,
         "is a link (a reparse point) to somewhere else"},
        {FILE_ATTRIBUTE_ARCHIVE, 2, false, "is a hard link to another file too"},
        {FILE_ATTRIBUTE_DIRECTORY, 1, false, "is a folder, not a log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attributes << " " << c.links << " " << c.is_folder);
        const char* refusal = service::log_entry_refusal(c.attributes, c.links, c.is_folder);
        EXPECT_STREQ(refusal, c.refusal);
    }
}

// ---- A run's child: inside the service's job, or never running at all.

TEST(RunChild, AChildThatCannotJoinTheJobNeverRuns) {
    wchar_t temp[MAX_PATH], marker[MAX_PATH], line[service::kCommandLineSize];
    GetTempPathW(MAX_PATH, temp);
    swprintf(marker, MAX_PATH, L"%lsstation-child-ran-%lu.txt", temp, GetCurrentProcessId());
    DeleteFileW(marker);
    swprintf(line, service::kCommandLineSize, L"cmd.exe /c echo ran>\"%ls\"", marker);

    DWORD error = 0;
    HANDLE not_a_job = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // no job can hold it
    EXPECT_EQ(service::run_child(line, not_a_job, service::ChildHost{}, &error), -1);
    EXPECT_NE(error, 0u);
    CloseHandle(not_a_job);
    Sleep(1500);
    EXPECT_EQ(GetFileAttributesW(marker), INVALID_FILE_ATTRIBUTES) << "the child ran outside the job";

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    swprintf(line, service::kCommandLineSize, L"cmd.exe /c echo ran>\"%ls\"", marker);
    EXPECT_EQ(service::run_child(line, job, service::ChildHost{}, &error), 0) << error;
    EXPECT_NE(GetFileAttributesW(marker), INVALID_FILE_ATTRIBUTES) << "the child in the job did not run";
    CloseHandle(job);
    DeleteFileW(marker);
}

// Both of its streams, in the order written, and its exit code; the host is
// told once it runs.
TEST(RunChild, HandsOnItsOutputAndExitCode) {
    struct Seen {
        std::string output;
        int started;
    } seen{"", 0};
    const service::ChildHost host{
        [](void* context, const char* chunk, DWORD len) { static_cast<Seen*>(context)->output.append(chunk, len); },
        [](void* context) { ++static_cast<Seen*>(context)->started; }, &seen};
    wchar_t line[service::kCommandLineSize];
    swprintf(line, service::kCommandLineSize, L"cmd.exe /c \"echo out& echo err 1>&2& exit 7\"");
    DWORD error = 0;
    EXPECT_EQ(service::run_child(line, nullptr, host, &error), 7);
    EXPECT_EQ(seen.started, 1);
    EXPECT_EQ(seen.output, "out\r\nerr \r\n");

    swprintf(line, service::kCommandLineSize, L"no-such-program-here.exe");
    EXPECT_EQ(service::run_child(line, nullptr, host, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(seen.started, 1);
}

// Without a console: Windows sends a console child of a service the log-off
// event whenever any user logs off, and ends it once its handler returns.
// The lab's child in the high class, ahead of ordinary programs on a busy
// PC; any other child in the ordinary one.
TEST(RunChild, AChildHasNoConsoleAndTheClassAsked) {
    wchar_t line[service::kCommandLineSize];
    const DWORD len = GetModuleFileNameW(nullptr, line, service::kCommandLineSize);
    ASSERT_GT(len, 0u);
    ASSERT_LT(len, static_cast<DWORD>(service::kCommandLineSize));
    wchar_t* slash = wcsrchr(line, L'\\');
    ASSERT_NE(slash, nullptr);
    swprintf(slash + 1, static_cast<size_t>(service::kCommandLineSize - (slash + 1 - line)), L"windows_console_probe.exe");
    const struct {
        const char* what;
        DWORD priority_class;
        const char* output;
    } cases[] = {
        {"an ordinary child", 0, "console processes: 0\r\npriority class: 0x20\r\n"},
        {"the lab", service::kLabPriorityClass, "console processes: 0\r\npriority class: 0x80\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string output;
        const service::ChildHost host{
            [](void* context, const char* chunk, DWORD n) { static_cast<std::string*>(context)->append(chunk, n); },
            nullptr, &output, c.priority_class};
        wchar_t copy[service::kCommandLineSize];
        std::memcpy(copy, line, sizeof line);
        DWORD error = 0;
        EXPECT_EQ(service::run_child(copy, nullptr, host, &error), 0) << error;
        EXPECT_EQ(output, c.output);
    }
    EXPECT_EQ(service::kChildCreationFlags & CREATE_NO_WINDOW, 0u);
    // Real-time would take a privilege the service's account lacks.
    EXPECT_EQ(service::kLabPriorityClass, static_cast<DWORD>(HIGH_PRIORITY_CLASS));
}

}  // namespace
