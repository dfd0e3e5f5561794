// A status file read back: what `station --status` shows. Only the file's
// own fields are taken; anything else in it is passed over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status/status.h"
#include "table/table.h"

namespace lab {

struct ReadStatus {
    Status status;
    Table table;
    bool running;
    long pid;
    std::int64_t written_us;
};

// Reads the file's `len` bytes of `text` into `into`, the last hour's counts
// taken as of `now_ms`. False with `why` filled when the text is not a
// status file (not JSON, or without its station or instruments).
bool read_status(const char* text, std::size_t len, std::int64_t now_ms, ReadStatus* into, char* why,
                 std::size_t why_size);

// The microseconds since 1970 of an ISO 8601 UTC time as the file writes
// it ("2026-12-14T03:40:00Z"); false when it is not one.
bool parse_iso_time(const char* text, std::int64_t* wall_us);

}  // namespace lab
