// Where the lab's status is written and read: the file (JSON) and its page
// beside it, written whole when the record changes, at most once a second
// and outside request handling; and whether the lab that wrote it still
// runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status/status.h"
#include "table/table.h"

namespace lab {

// The services' status file, as the usage names it.
extern const char kDefaultStatusShown[];
// The services' status file on this computer; false where it is unknown.
bool default_status_file(char* path, std::size_t size);

// This process, and whether process `pid` still runs.
long own_pid();
bool process_running(long pid);

// How often the page asks the browser to show it anew, in seconds.
constexpr int kPageRefreshSeconds = 5;


class StatusWriter {
public:
    // Writes to `file` (nullptr: none) and its page, and the metrics to
    // `metrics` (nullptr: none).
    void open(const char* file, const char* metrics = nullptr);
    bool writing() const { return file_ != nullptr || metrics_ != nullptr; }
    // The record changed: the first change since the last write is kept,
    // for how long a write has waited.
    void changed();
    // Whether a write is due now; and whether it has waited so long that it
    // goes even while requests keep coming.
    bool due(std::int64_t now_ms) const {
        return status_write_due(written_once_, changed_, now_ms - written_at_, true);
    }
    bool overdue(std::int64_t now_ms) const {
        return status_write_overdue(changed_, now_ms - changed_at_, now_ms - written_at_);
    }
    // Writes the file and the page when status_write_due says so;
    // `running` false writes at once, for the last time.
    void write_due(const Status& s, const Table& t, std::int64_t now_ms, bool running = true);

private:
    const char* file_ = nullptr;
    const char* metrics_ = nullptr;
    char page_[4096 + 8] = {};
    bool changed_ = true;
    std::int64_t changed_at_ = 0;
    std::int64_t written_at_ = 0;
    bool written_once_ = false;
    long failed_ = 0;  // the error of a write that failed, said once until one succeeds
};

}  // namespace lab
