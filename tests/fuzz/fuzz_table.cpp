// Fuzzes the table reader with any file an administrator could save: any
// bytes, in any encoding Notepad writes, read as the lab and the check read
// them, from a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "table/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static char path[64] = "";
    if (path[0] == '\0') std::snprintf(path, sizeof path, "/tmp/station-fuzz-table-%ld", static_cast<long>(getpid()));
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    const std::uint8_t station[4] = {10, 1, 1, 100};
    static lab::Table table;
    lab::Refusal refusal;
    if (!lab::read_table(path, station, &table, &refusal)) {
        static char line[lab::kRefusalLineSize];
        lab::refusal_line(path, refusal, line);
    } else if (table.count < 0 || table.count > lab::kMaxInstruments) {
        std::abort();
    }
    return 0;
}
