// A file replaced whole, as the lab's status is written: never half of it
// to a reader, readable by all, nothing left behind, a reader that holds the
// old file no obstacle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file_names.h"

namespace {

std::string folder() {
#ifdef _WIN32
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    return std::string(path) + "station-files-" + std::to_string(GetCurrentProcessId());
#else
    char path[] = "/tmp/station-files-XXXXXX";
    return mkdtemp(path);
#endif
}

std::string slurp(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "(missing)";
    std::string text;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

bool exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
}

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = folder();
#ifdef _WIN32
        CreateDirectoryA(dir_.c_str(), nullptr);
        path_ = dir_ + "\\status.json";
#else
        path_ = dir_ + "/status.json";
#endif
    }
    void TearDown() override {
        std::remove(path_.c_str());
        std::remove((path_ + ".new").c_str());
#ifdef _WIN32
        RemoveDirectoryA(dir_.c_str());
#else
        rmdir(dir_.c_str());
#endif
    }
    std::string dir_, path_;
};

TEST_F(WholeFile, TheNewTextTakesTheNameWholeAndNothingIsLeftBehind) {
    ASSERT_EQ(replace_file(path_.c_str(), "first\n", 6), 0);
    EXPECT_EQ(slurp(path_), "first\n");
    ASSERT_EQ(replace_file(path_.c_str(), "second, longer\n", 15), 0);
    EXPECT_EQ(slurp(path_), "second, longer\n");
    ASSERT_EQ(replace_file(path_.c_str(), "", 0), 0);
    EXPECT_EQ(slurp(path_), "");
    EXPECT_FALSE(exists(path_ + ".new"));
#ifdef _WIN32
    // Whatever name each temporary file took: the folder holds the file alone.
    WIN32_FIND_DATAA found;
    const HANDLE each = FindFirstFileA((dir_ + "\\*").c_str(), &found);
    ASSERT_NE(each, INVALID_HANDLE_VALUE);
    int entries = 0;
    do entries += found.cFileName[0] != '.';
    while (FindNextFileA(each, &found));
    FindClose(each);
    EXPECT_EQ(entries, 1);
#endif
}

TEST_F(WholeFile, AFolderThatIsNotThereIsTheSystemsError) {
    const std::string missing = path_ + ".d/status.json";
    EXPECT_NE(replace_file(missing.c_str(), "x", 1), 0);
    EXPECT_FALSE(exists(missing));
}

// A reader that holds the old file open, as a browser or a monitoring
// check may while the lab writes the next one, keeps reading the old text,
// and the name gives the new one.
TEST_F(WholeFile, AReaderThatHoldsTheOldFileDoesNotStopTheNext) {
    ASSERT_EQ(replace_file(path_.c_str(), "old\n", 4), 0);
#ifdef _WIN32
    // As a viewer that shares the file with readers only.
    const HANDLE held = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const long error = replace_file(path_.c_str(), "new\n", 4);
    char seen[8] = {};
    DWORD got = 0;
    ReadFile(held, seen, sizeof seen - 1, &got, nullptr);
    CloseHandle(held);
    EXPECT_STREQ(seen, "old\n");
    // Where the system cannot replace a file held so (before Windows 10
    // 1709, FAT, Wine), the next write tries again: the error is said, the
    // old text stays whole, and nothing is left behind.
    if (error != 0) {
        EXPECT_EQ(slurp(path_), "old\n");
        EXPECT_FALSE(exists(path_ + ".new"));
        ASSERT_EQ(replace_file(path_.c_str(), "new\n", 4), 0) << "once the reader let go";
    }
#else
    const int held = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(replace_file(path_.c_str(), "new\n", 4), 0);
    char seen[8] = {};
    ASSERT_EQ(::read(held, seen, sizeof seen - 1), 4);
    ::close(held);
    EXPECT_STREQ(seen, "old\n");
#endif
    EXPECT_EQ(slurp(path_), "new\n");
}

#ifdef _WIN32
// A file left at a temporary name, and held open with no sharing by the
// one who left it there, stops no write: each write takes a name of its own.
TEST_F(WholeFile, AFileHeldAtATemporaryNameStopsNoWrite) {
    const std::string planted = path_ + ".new";
    const HANDLE held = CreateFileA(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(replace_file(path_.c_str(), "first\n", 6), 0);
    EXPECT_EQ(replace_file(path_.c_str(), "second\n", 7), 0);
    CloseHandle(held);
    EXPECT_EQ(slurp(path_), "second\n");
    std::remove(planted.c_str());
}

// A folder at the name is never replaced.
TEST_F(WholeFile, OnlyAPlainFileIsReplaced) {
    ASSERT_TRUE(CreateDirectoryA(path_.c_str(), nullptr));
    EXPECT_EQ(replace_file(path_.c_str(), "x", 1), static_cast<long>(ERROR_INVALID_OWNER));
    RemoveDirectoryA(path_.c_str());
}
#endif

#ifndef _WIN32
// The service runs with UMask=0077; its status is for every user to read.
TEST_F(WholeFile, TheFileIsReadableByAllWhateverTheUmask) {
    const mode_t before = ::umask(077);
    const long error = replace_file(path_.c_str(), "x", 1);
    ::umask(before);
    ASSERT_EQ(error, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A link left at the temporary name is not written through.
TEST_F(WholeFile, ALinkAtTheTemporaryNameIsNotFollowed) {
    const std::string victim = dir_ + "/victim";
    std::FILE* f = std::fopen(victim.c_str(), "wb");
    std::fputs("keep\n", f);
    std::fclose(f);
    ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".new").c_str()), 0);
    EXPECT_NE(replace_file(path_.c_str(), "x", 1), 0);
    EXPECT_EQ(slurp(victim), "keep\n");
    std::remove(victim.c_str());
}
#endif

}  // namespace
