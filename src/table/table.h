// The lab's table of instruments: one a line, "MAC ADDRESS NAME", separated
// by blanks or tabs; "#" starts a comment to the end of the line, and blank
// lines are ignored. Each field follows the rules of its option
// (config_rules.h). A table is taken whole or refused whole, with the line
// and what is wrong. Fixed-size, no heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "station.h"

namespace lab {

// A /24 holds 254 hosts, and one of them is the station.
constexpr int kMaxInstruments = 253;
// A longer line is refused rather than cut.
constexpr std::size_t kLineSize = 256;

struct Instrument {
    std::uint8_t mac[6];
    std::uint8_t address[4];
    char address_text[kAddressTextSize];
    char name[kNameLen + 1];
    int line;  // where the table names it
};

// Where a lab of one says its one-row table comes from: its start line's
// and its status's table.
constexpr char kValuesSource[] = "the station's values";

struct Table {
    int count;
    Instrument instruments[kMaxInstruments];
};

// Why a table is refused: on which line (0 for the file as a whole), and
// what is wrong, in one line.
struct Refusal {
    int line;
    char text[2 * kLineSize];
};

// Adds to `into` the instrument that line `number` (`len` bytes, no line
// end) describes, or nothing for a blank or comment line. `station` is the
// station address, which no instrument may have and whose /24 they share.
// False with `refusal` filled.
bool add_line(Table* into, const std::uint8_t station[4], const char* line, std::size_t len, int number,
              Refusal* refusal);

// "PATH:LINE: TEXT" (":LINE" only for a line), as every refusal is told.
constexpr std::size_t kRefusalLineSize = 4096 + sizeof(Refusal::text) + 16;
void refusal_line(const char* path, const Refusal& refusal, char (&out)[kRefusalLineSize]);

// Reads the table in the file `path` into `into`. False with `refusal`
// filled, with the system's reason for a file that cannot be read.
bool read_table(const char* path, const std::uint8_t station[4], Table* into, Refusal* refusal);

// The table of a lab of one: the one instrument of `station`'s values,
// which the options' rules have passed already.
void table_of_one(const StationValues& station, Table* into);

// What tells that a table's file has changed: its size and when it was
// last written. All zero when the file cannot be looked at.
struct TableStamp {
    long long size;
    long long written_ns;
    bool operator==(const TableStamp& o) const { return size == o.size && written_ns == o.written_ns; }
    bool operator!=(const TableStamp& o) const { return !(*this == o); }
};
TableStamp table_stamp(const char* path);

}  // namespace lab
