// The Windows service's own pieces, under Wine: the command line each run
// gets, and the log's rotation.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/service_common_windows.h"
#include "net/service_log_windows.h"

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

class ServiceLog : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::swprintf(folder_, MAX_PATH, L"%lsstation-log-test-%lu", temp, GetCurrentProcessId());
        CreateDirectoryW(folder_, nullptr);
        std::swprintf(log_, MAX_PATH, L"%ls\\station.log", folder_);
        std::swprintf(old_, MAX_PATH, L"%ls\\station.old.log", folder_);
    }
    void TearDown() override {
        DeleteFileW(log_);
        DeleteFileW(old_);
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
    wchar_t folder_[MAX_PATH], log_[MAX_PATH], old_[MAX_PATH];
};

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
    ASSERT_EQ(std::sscanf(text, "==== %4u-%2u-%2u %2u:%2u:%2u run started\r\n%199[^\n]", &y, &mo, &d, &h, &mi, &s, rest), 7)
        << text;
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
