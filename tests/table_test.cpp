// The lab's table of instruments: what it takes, and each refusal with its
// line and exact words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "table/table.h"

namespace {

const std::uint8_t kStation[4] = {10, 1, 1, 100};

// Reads `content` as a table file of its own.
bool read(const std::string& content, lab::Table* table, lab::Refusal* refusal) {
    char path[] = "/tmp/station-table-XXXXXX";
#ifdef _WIN32
    std::snprintf(path, sizeof path, "station-table-%d", std::rand());
#else
    close(mkstemp(path));
#endif
    std::FILE* f = std::fopen(path, "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    const bool good = lab::read_table(path, kStation, table, refusal);
    std::remove(path);
    return good;
}

std::string mac_of(const lab::Instrument& in) {
    char text[24];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", in.mac[0], in.mac[1], in.mac[2], in.mac[3],
                  in.mac[4], in.mac[5]);
    return text;
}

lab::Table table;  // large: not on the stack

TEST(LabTable, TakesInstrumentsCommentsBlanksAndTabs) {
    lab::Refusal refusal{};
    ASSERT_TRUE(read("# the lab's instruments\n"
                     "\n"
                     "00:01:E6:02:E4:51  10.1.1.101  instr1   # the first\n"
                     "   \t\n"
                     "02-ab-cd-00-11-22\t10.1.1.254\tlab-07\r\n"
                     "00:30:D3:1A:2B:3C 10.1.1.2 a\"b\\c!",
                     &table, &refusal))
        << refusal.line << ": " << refusal.text;
    ASSERT_EQ(table.count, 3);
    const struct {
        const char* mac;
        const char* address;
        const char* name;
        int line;
    } want[] = {{"00:01:E6:02:E4:51", "10.1.1.101", "instr1", 3},
                {"02:AB:CD:00:11:22", "10.1.1.254", "lab-07", 5},
                {"00:30:D3:1A:2B:3C", "10.1.1.2", "a\"b\\c!", 6}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mac_of(table.instruments[i]), want[i].mac);
        EXPECT_STREQ(table.instruments[i].address_text, want[i].address);
        EXPECT_STREQ(table.instruments[i].name, want[i].name);
        EXPECT_EQ(table.instruments[i].line, want[i].line);
    }
    EXPECT_EQ(table.instruments[1].address[3], 254);
}

TEST(LabTable, AnEmptyTableOrOneOfCommentsHoldsNoInstrument) {
    for (const char* content : {"", "\n\n", "# nothing yet\n  # still nothing\n"}) {
        lab::Refusal refusal{};
        EXPECT_TRUE(read(content, &table, &refusal)) << refusal.text;
        EXPECT_EQ(table.count, 0);
    }
}

struct RefusedCase {
    std::string content;
    int line;
    std::string text;
};

const char kGood1[] = "00:01:E6:02:E4:51 10.1.1.101 instr1\n";
// Each case is refused whole, on its line, in its exact words.
template <std::size_t N>
void expect_refused(const RefusedCase (&cases)[N]) {
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.content);
        lab::Refusal refusal{};
        EXPECT_FALSE(read(c.content, &table, &refusal));
        EXPECT_EQ(refusal.line, c.line);
        EXPECT_EQ(std::string(refusal.text), c.text);
    }
}

const char kExpectedName[] =
    "expected exactly six printable ASCII characters: the reply carries the host name in exactly six bytes";

TEST(LabTable, RefusesTheWholeTableNamingTheLine) {
    const RefusedCase cases[] = {
        {"00:01:E6:02:E4:52 10.1.1.102\n", 1,
         "the line: expected three fields, MAC ADDRESS NAME, separated by blanks, and found 2"},
        {std::string(kGood1) + "00:01:E6:02:E4:52 10.1.1.102 inst 02\n", 2,
         "the line: expected three fields, MAC ADDRESS NAME, separated by blanks, and found 4 (a name cannot hold a "
         "blank or #)"},
        {"00:01:E6:02:E4 10.1.1.102 inst02\n", 1,
         "the hardware address \"00:01:E6:02:E4\": expected six hexadecimal bytes, all separated by \":\" or all by "
         "\"-\", such as 00:01:E6:02:E4:51"},
        {"00-01-E6:02-E4-52 10.1.1.102 inst02\n", 1,
         "the hardware address \"00-01-E6:02-E4-52\": expected six hexadecimal bytes, all separated by \":\" or all "
         "by \"-\", such as 00:01:E6:02:E4:51"},
        {"01:00:5E:00:00:01 10.1.1.102 inst02\n", 1,
         "the hardware address \"01:00:5E:00:00:01\": expected the address of one network card: the lowest bit of "
         "the first byte is set, so this is a group (multicast) address"},
        {"00:01:E6:02:E4:52 10.1.1.300 inst02\n", 1,
         "the address \"10.1.1.300\": expected an IPv4 address as four decimal numbers 0 to 255 without leading "
         "zeros, such as 10.1.1.100"},
        {"00:01:E6:02:E4:52 10.1.1.100 inst02\n", 1,
         "the address \"10.1.1.100\": expected an address other than the station address: the instrument and this "
         "computer cannot share one"},
        {"00:01:E6:02:E4:52 10.1.2.102 inst02\n", 1,
         "the address \"10.1.2.102\": expected an address in the station address's network 10.1.1.0/24: the "
         "reply's subnet mask is fixed at 255.255.255.0, so the instrument would get a server and gateway off its "
         "own subnet"},
        {"00:01:E6:02:E4:52 10.1.1.255 inst02\n", 1,
         "the address \"10.1.1.255\": expected a host address, such as 10.1.1.100: it is the network or broadcast "
         "address of its /24 (the subnet mask handed out is 255.255.255.0)"},
        {"00:01:E6:02:E4:52 10.1.1.102 inst2\n", 1, std::string("the name \"inst2\": ") + kExpectedName},
        {std::string("00:01:E6:02:E4:52 10.1.1.102 ins\x01t2\n"), 1,
         std::string("the name \"ins\\x01t2\": ") + kExpectedName},
        {std::string(kGood1) + "\n00-01-e6-02-e4-51 10.1.1.102 inst02\n", 3,
         "the hardware address \"00:01:E6:02:E4:51\": line 1 has it already: expected each instrument once"},
        {std::string(kGood1) + "00:01:E6:02:E4:52 10.1.1.101 inst02\n", 2,
         "the address \"10.1.1.101\": line 1's instrument has it already: expected an address for each"},
        {std::string(kGood1) + "00:01:E6:02:E4:52 10.1.1.102 instr1\n", 2,
         "the name \"instr1\": line 1's instrument has it already: expected a name for each"},
        {std::string(kGood1) + "# " + std::string(300, 'x') + "\n", 2,
         "the line: expected at most 256 characters, and it is longer"},
    };
    expect_refused(cases);
}

// `text` (ASCII and the few letters below) as UTF-16 with its byte order
// mark, as Notepad's "Unicode" and PowerShell 5.1's > write it.
std::string utf16(const std::u16string& text, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return out;
}

// Tables as Windows editors save them: UTF-8 with a byte order mark, UTF-16
// either way round, CR LF line ends; the line numbers as the editor shows them.
TEST(LabTable, TakesTablesAsWindowsEditorsSaveThem) {
    const std::u16string lines = u"# die Geräte, µ-Labor\r\n00:01:E6:02:E4:51 10.1.1.101 instr1\r\n\r\n"
                                 u"02-ab-cd-00-11-22 10.1.1.20 lab-07 # zweites \U0001F52C\r\n";
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"UTF-8 with a BOM, a comment first", "\xEF\xBB\xBF" "# the lab\r\n00:01:E6:02:E4:51 10.1.1.101 instr1\r\n\r\n"
                                              "02-ab-cd-00-11-22 10.1.1.20 lab-07\r\n"},
        {"UTF-16 LE", utf16(lines, false)},
        {"UTF-16 BE", utf16(lines, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab::Refusal refusal{};
        ASSERT_TRUE(read(c.content, &table, &refusal)) << refusal.line << ": " << refusal.text;
        ASSERT_EQ(table.count, 2);
        EXPECT_EQ(mac_of(table.instruments[0]), "00:01:E6:02:E4:51");
        EXPECT_EQ(table.instruments[0].line, 2);
        EXPECT_STREQ(table.instruments[1].name, "lab-07");
        EXPECT_EQ(table.instruments[1].line, 4);
    }

    // Half a surrogate pair in a comment takes nothing after it with it: the
    // line end stays, and so do the line numbers.
    lab::Refusal broken{};
    ASSERT_TRUE(read(utf16(u"# \xD83D\n00:01:E6:02:E4:51 10.1.1.101 instr1\n", false), &table, &broken))
        << broken.line << ": " << broken.text;
    ASSERT_EQ(table.count, 1);
    EXPECT_EQ(table.instruments[0].line, 2);

    // A MAC on line 1, just after the mark, is read as one.
    lab::Refusal refusal{};
    ASSERT_TRUE(read("\xEF\xBB\xBF" "00:01:E6:02:E4:51 10.1.1.101 instr1\n", &table, &refusal)) << refusal.text;
    EXPECT_EQ(table.instruments[0].line, 1);
}

// What a refusal echoes stays printable ASCII: a byte above 0x7E is escaped,
// as control characters are; in a UTF-16 table, as its UTF-8 bytes.
TEST(LabTable, ARefusalEchoesNoByteAbove0x7ERaw) {
    const RefusedCase cases[] = {
        {"00:01:E6:02:E4:51 10.1.1.101 gerät\n", 1, std::string("the name \"ger\\xC3\\xA4t\": ") + kExpectedName},
        {utf16(u"# ok\r\n00:01:E6:02:E4:51 10.1.1.101 gerät\r\n", false), 2,
         std::string("the name \"ger\\xC3\\xA4t\": ") + kExpectedName},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "00:01:E6:02:E4:51 10.1.1.101 instr1\n", 1,
         "the hardware address \"\\xEF\\xBB\\xBF00:01:E6:02:E4:51\": expected six hexadecimal bytes, all "
         "separated by \":\" or all by \"-\", such as 00:01:E6:02:E4:51"},
    };
    expect_refused(cases);
}

TEST(LabTable, HoldsAsManyAsTheSlash24AndNoMore) {
    std::string content;
    int lines = 0;
    for (int host = 1; host <= 254; ++host) {
        if (host == 100) continue;  // the station's
        char line[64];
        std::snprintf(line, sizeof line, "02:00:00:00:00:%02X 10.1.1.%d in%04d\n", host, host, host);
        content += line;
        ++lines;
    }
    lab::Refusal refusal{};
    EXPECT_TRUE(read(content, &table, &refusal)) << refusal.text;
    EXPECT_EQ(table.count, lab::kMaxInstruments);
    EXPECT_EQ(lines, lab::kMaxInstruments);

    content += "02:00:00:00:01:00 10.1.1.7 extra1\n";
    EXPECT_FALSE(read(content, &table, &refusal));
    EXPECT_EQ(refusal.line, lab::kMaxInstruments + 1);
    EXPECT_STREQ(refusal.text,
                 "one instrument too many: at most 253 instruments, as many as a /24 holds besides the station");
}

#ifndef _WIN32
TEST(LabTable, AMissingFileGivesTheSystemsReasonAndAFolderIsNamed) {
    lab::Refusal refusal{};
    EXPECT_FALSE(lab::read_table("/nonexistent/instruments", kStation, &table, &refusal));
    EXPECT_EQ(refusal.line, 0);
    EXPECT_STREQ(refusal.text, "No such file or directory");
    EXPECT_FALSE(lab::read_table("/tmp", kStation, &table, &refusal));
    EXPECT_EQ(refusal.line, 0);
    EXPECT_STREQ(refusal.text, "expected a plain file that holds the table, and it is a folder");
}
#endif

}  // namespace
