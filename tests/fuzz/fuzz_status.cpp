// Fuzzes the status reader with any file --status could be handed: it is
// read, then told as --status tells it, its summary and its lines.
#include <cstddef>
#include <cstdint>

#include "status/status_json.h"
#include "status/status_lines.h"
#include "status/status_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lab::ReadStatus read;
    char why[128];
    constexpr std::int64_t kNowMs = 5000000;
    if (!lab::read_status(reinterpret_cast<const char*>(data), size, kNowMs, &read, why, sizeof why)) return 0;
    static char text[lab::kStatusTextSize];
    char summary[512];
    lab::status_summary(read.status, read.table, kNowMs, read.written_us, summary, sizeof summary);
    lab::status_details(read.status, read.table, kNowMs, text, sizeof text);
    const lab::StatusMoment moment{read.written_us, kNowMs, read.pid, read.running};
    lab::status_json(read.status, read.table, moment, text, sizeof text);
    lab::status_metrics(read.status, read.table, moment, text, sizeof text);
    return 0;
}
