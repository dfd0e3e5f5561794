// How long one write of the lab's record takes, with a full table of 253
// instruments each with a problem said and requests counted, and the log's
// tail full: the status file and its page alone, then with the metrics
// beside them. Each round writes the whole record once, as the lab does at
// most once a second. Prints "status|metrics WRITES MEDIAN_US MAX_US".
//   record_write FOLDER [WRITES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "status/status.h"
#include "status/status_file.h"
#include "table/table.h"

namespace {

lab::Status status;
lab::Table table;

void fill(std::int64_t now_us) {
    const std::uint8_t station[4] = {10, 1, 1, 100};
    table.count = 0;
    for (int host = 1, k = 0; host <= 254; ++host) {
        if (host == 100) continue;
        char line[64];
        std::snprintf(line, sizeof line, "02:00:5E:20:%02X:%02X 10.1.1.%d fu-%03d", k >> 8, k & 0xFF, host, host);
        lab::Refusal refusal{};
        if (!lab::add_line(&table, station, line, std::strlen(line), k + 1, &refusal)) {
            std::fprintf(stderr, "record_write: %s\n", refusal.text);
            std::exit(1);
        }
        ++k;
    }
    lab::start_status(&status, table.count);
    std::snprintf(status.version, sizeof status.version, "1.0.0");
    std::snprintf(status.address, sizeof status.address, "10.1.1.100");
    std::snprintf(status.interface, sizeof status.interface, "eth1");
    std::snprintf(status.table_path, sizeof status.table_path, "/etc/station/instruments");
    status.started_us = now_us;
    status.clock = 1;
    for (int i = 0; i < table.count; ++i) {
        lab::InstrumentStatus& in = status.instruments[i];
        in.state = lab::State::kBound;
        in.last_asked_us = now_us;
        in.time_messages = 3;
        in.last_second = now_us / 1000000;
        in.time_requests = 12;
        in.requests[1] = 4;
        in.answers = 4;
        in.time_messages_total = 3;
        std::snprintf(in.problem, sizeof in.problem, "asked from 10.1.1.77, not from 0.0.0.0: sent nothing");
    }
    for (int i = 0; i < lab::LogTail::kLines; ++i)
        status.log.add("time message 3 of 3 sent to fu-001 02:00:5E:20:00:00 10.1.1.1");
}

// The median and largest of `writes` writes, in microseconds.
void measure(const char* what, const char* json, const char* metrics, int writes) {
    lab::StatusWriter writer;
    writer.open(json, metrics);
    std::vector<double> took;
    std::int64_t now_ms = 0;
    for (int i = 0; i < writes; ++i) {
        now_ms += lab::kWriteAtMostEveryMs;  // each write is due, as the lab's are at most
        writer.changed();
        const auto begin = std::chrono::steady_clock::now();
        writer.write_due(status, table, now_ms);
        const auto end = std::chrono::steady_clock::now();
        took.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    std::sort(took.begin(), took.end());
    std::printf("%s %d %.1f %.1f\n", what, writes, took[took.size() / 2], took.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: record_write FOLDER [WRITES]\n");
        return 2;
    }
    const int writes = argc > 2 ? std::atoi(argv[2]) : 1000;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    fill(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    char json[4096], prom[4096];
    std::snprintf(json, sizeof json, "%s/status.json", argv[1]);
    std::snprintf(prom, sizeof prom, "%s/station.prom", argv[1]);
    measure("status", json, nullptr, writes);
    measure("metrics", json, prom, writes);
    return 0;
}
