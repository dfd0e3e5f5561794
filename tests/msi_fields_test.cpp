// The command line that the package's custom actions run, from the data
// the package hands them: a table of cases.
#include <gtest/gtest.h>

#include <cwchar>

#include "msi/fields.h"
#include "winservice/common.h"

namespace {

using msi::Command;

struct Case {
    const wchar_t* data;
    Command command;
    const wchar_t* line;  // nullptr: refused
};

const Case kCases[] = {
    // Nothing given: the service with the built-in configuration.
    {L"C:\\Program Files\\station\\|||||||", Command::kInstall,
     L"\"C:\\Program Files\\station\\station.exe\" --install-service"},
    // One instrument's values, each as --option=VALUE.
    {L"C:\\Program Files\\station\\|||192.168.7.1|192.168.7.20|00-1B-44-11-3A-B7||lab-07", Command::kInstall,
     L"\"C:\\Program Files\\station\\station.exe\" --install-service --station-address=192.168.7.1 "
     L"--instrument-address=192.168.7.20 --instrument-mac=00-1B-44-11-3A-B7 --instrument-name=lab-07"},
    // A table, whose path holds a blank.
    {L"C:\\Program Files\\station\\||||||C:\\lab files\\instruments.txt|", Command::kInstall,
     L"\"C:\\Program Files\\station\\station.exe\" --install-service \"--instruments=C:\\lab files\\instruments.txt\""},
    // The name comes last and may hold the separator, a blank or a quote.
    {L"D:\\st\\||||||| a|\"b", Command::kInstall, L"D:\\st\\station.exe --install-service \"--instrument-name= a|\\\"b\""},
    // Fields past the name's place are the name's: the tool refuses such a name.
    {L"D:\\st\\|||||||x|y|z", Command::kInstall, L"D:\\st\\station.exe --install-service --instrument-name=x|y|z"},
    // A value that begins with -- stays the value of its option.
    {L"D:\\st\\|||--check||||", Command::kInstall, L"D:\\st\\station.exe --install-service --station-address=--check"},
    // The check before anything changes: the same values, from the
    // station.exe unpacked to a folder of its own.
    {L"C:\\Temp\\station check\\|||192.168.7.1|192.168.7.20|00-1B-44-11-3A-B7||lab-07", Command::kCheck,
     L"\"C:\\Temp\\station check\\station.exe\" --install-service --check --station-address=192.168.7.1 "
     L"--instrument-address=192.168.7.20 --instrument-mac=00-1B-44-11-3A-B7 --instrument-name=lab-07"},
    {L"C:\\Temp\\st\\||||||C:\\lab\\instruments.txt|", Command::kCheck,
     L"C:\\Temp\\st\\station.exe --install-service --check --instruments=C:\\lab\\instruments.txt"},
    {L"C:\\Temp\\st\\", Command::kCheck, nullptr},
    // Too few fields, or no folder.
    {L"C:\\Program Files\\station\\|10.1.1.100", Command::kInstall, nullptr},
    {L"|||||||", Command::kInstall, nullptr},
    // The lab's choices, made (1) or not (0), each handed on for
    // station.exe to take; left empty, not given.
    {L"C:\\Program Files\\station\\||1|||||", Command::kInstall,
     L"\"C:\\Program Files\\station\\station.exe\" --install-service --isolated-network=1"},
    {L"C:\\Temp\\st\\||0|||||", Command::kCheck,
     L"C:\\Temp\\st\\station.exe --install-service --check --isolated-network=0"},
    // A start type kept from the service there, or given.
    {L"C:\\Program Files\\station\\|disabled||||||", Command::kInstall,
     L"\"C:\\Program Files\\station\\station.exe\" --install-service --start=disabled"},
    // Removing needs the folder alone.
    {L"C:\\Program Files\\station\\", Command::kUninstall,
     L"\"C:\\Program Files\\station\\station.exe\" --uninstall-service"},
    {L"", Command::kUninstall, nullptr},
};

TEST(MsiFields, EachDataGivesItsCommandLine) {
    for (const Case& c : kCases) {
        wchar_t line[msi::kCommandSize] = L"unchanged";
        const bool made = msi::command_line(c.data, c.command, line, msi::kCommandSize);
        EXPECT_EQ(made, c.line != nullptr) << c.data;
        if (made && c.line != nullptr) {
            EXPECT_STREQ(line, c.line) << c.data;
        }
    }
}

// The installer's own service reads a relative path from a folder of its
// own: only a full path names the table the administrator meant.
TEST(MsiFields, OnlyAFullPathNamesTheTable) {
    for (const wchar_t* full : {L"C:\\lab\\instruments.txt", L"d:/lab/t.txt", L"\\\\server\\share\\t.txt"})
        EXPECT_TRUE(msi::is_full_path(full)) << full;
    for (const wchar_t* relative : {L"instruments.txt", L"lab\\t.txt", L"..\\t.txt", L"C:t.txt", L"\\lab\\t.txt", L""})
        EXPECT_FALSE(msi::is_full_path(relative)) << relative;
}

// The table's own field, which the package stages and then removes.
TEST(MsiFields, TheTablesFieldIsFoundInTheData) {
    wchar_t table[64] = L"unchanged";
    EXPECT_TRUE(msi::table_field(L"C:\\st\\|||10.1.1.100|||C:\\t\\a.txt|lab|07", table, 64));
    EXPECT_STREQ(table, L"C:\\t\\a.txt");
    EXPECT_TRUE(msi::table_field(L"C:\\st\\|||||||lab-07", table, 64));
    EXPECT_STREQ(table, L"");
    EXPECT_FALSE(msi::table_field(L"C:\\st\\", table, 64));
    EXPECT_FALSE(msi::table_field(L"C:\\st\\||||||C:\\a\\long\\path.txt|", table, 8));
}

// After an install: a service installed but not started stays, for after an
// upgrade it is the only one left; anything but a refusal is undone.
TEST(MsiFields, WhatFollowsEachStatusOfTheInstall) {
    using msi::AfterInstall;
    const struct {
        long status;
        AfterInstall then;
    } cases[] = {{0, AfterInstall::kDone},       {2, AfterInstall::kRefused}, {3, AfterInstall::kNotStarted},
                 {1, AfterInstall::kUndo},       {-1, AfterInstall::kUndo},   {4, AfterInstall::kUndo}};
    for (const auto& c : cases) EXPECT_EQ(msi::after_install(c.status), c.then) << c.status;
    EXPECT_EQ(msi::after_install(service::kInstalledNotStarted), AfterInstall::kNotStarted);
}

// What the package's search of the service's key returns, as the values
// were stored: only a doubled leading "#" is undone.
TEST(MsiFields, AKeptValueIsAsItWasStored) {
    const struct {
        const wchar_t* searched;
        const wchar_t* stored;
        bool undone;
    } cases[] = {
        {L"###lab1", L"##lab1", true},  {L"##lab01", L"#lab01", true}, {L"##", L"#", true},
        {L"#4", L"#4", false},          {L"lab-07", L"lab-07", false}, {L"a##b", L"a##b", false},
        {L"", L"", false},              {L"#", L"#", false},
    };
    for (const auto& c : cases) {
        wchar_t value[16];
        std::wcscpy(value, c.searched);
        EXPECT_EQ(msi::unescape_raw_string(value), c.undone) << c.searched;
        EXPECT_STREQ(value, c.stored) << c.searched;
    }
}

TEST(MsiFields, ALineTooLongIsRefused) {
    wchar_t line[40];
    EXPECT_FALSE(msi::command_line(L"C:\\Program Files\\station\\||||||lab-07", Command::kInstall, line, 40));
}

}  // namespace
