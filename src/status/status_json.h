// The lab's record as text: the status file (JSON), for monitoring, and the
// status page (HTML), for the people at the bench. Pure functions of the
// record, the table it describes and the moment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status/status.h"
#include "table/table.h"

namespace lab {

struct StatusMoment {
    std::int64_t written_us;  // the wall clock now
    std::int64_t now_ms;      // the monotonic clock now, for the last hour's counts
    long pid;                 // the lab's process
    bool running;             // false in the last file a stopping lab writes
};

// The status file's text into `out`; its length, or 0 when it does not fit.
std::size_t status_json(const Status& s, const Table& t, const StatusMoment& m, char* out, std::size_t size);

// The status page's text into `out`, refreshing itself every
// `refresh_seconds`; its length, or 0 when it does not fit.
std::size_t status_html(const Status& s, const Table& t, const StatusMoment& m, int refresh_seconds, char* out,
                        std::size_t size);

// The record in the Prometheus text format, for the textfile collectors of
// node_exporter and windows_exporter, into `out`: its length, or 0 when it
// does not fit. Each instrument's series carry its name, mac and address
// as labels; counters end in _total and count from the lab's start; no
// sample carries a timestamp (the collector stamps them), and the text
// ends with a line end.
std::size_t status_metrics(const Status& s, const Table& t, const StatusMoment& m, char* out, std::size_t size);

// Room for any of them, for a whole table.
constexpr std::size_t kStatusTextSize = 512 * 1024;

}  // namespace lab
