#include "status/show_status.h"

#include <cstdio>

#include "file_names.h"
#include "status/status_file.h"
#include "status/status_json.h"
#include "status/status_lines.h"
#include "status/status_read.h"
#include "net/net.h"

namespace lab {

int show_status(const char* path) {
    static char fallback[4096];
    if (path == nullptr) {
        if (!default_status_file(fallback, sizeof fallback)) {
            std::printf("station: where the services write the status is unknown here: give --status-file FILE\n");
            return 1;
        }
        path = fallback;
    }
    static char text[kStatusTextSize];
    std::FILE* f = open_file(path, "rb");
    if (f == nullptr) {
        std::printf("station: no lab is running: %s does not exist (a lab writes it while it runs: the service, or "
                    "--instruments with --status-file)\n",
                    path);
        return 1;
    }
    const std::size_t len = std::fread(text, 1, sizeof text, f);
    const bool whole = std::feof(f) != 0;
    std::fclose(f);
    static ReadStatus read;
    char why[128];
    if (!whole || !read_status(text, len, net::monotonic_ms(), &read, why, sizeof why)) {
        std::printf("station: %s is not a lab's status: %s\n", path, whole ? why : "it is too long");
        return 1;
    }
    char when[kIsoTimeSize + 4];
    person_time(read.written_us, when);
    bool running = true;
    if (!read.running) {
        std::printf("station: no lab is running: the lab that wrote %s stopped at %s; as it left things:\n", path,
                    when);
        running = false;
    } else if (!process_running(read.pid)) {
        std::printf("station: no lab is running: process %ld, which wrote %s last at %s, has ended; as it left "
                    "things:\n",
                    read.pid, path, when);
        running = false;
    }
    char summary[512];
    const bool well =
        status_summary(read.status, read.table, net::monotonic_ms(), read.written_us, summary, sizeof summary);
    static char details[kStatusTextSize];
    status_details(read.status, read.table, net::monotonic_ms(), details, sizeof details);
    std::printf("%s\n%s", summary, details);
    return running && well ? 0 : 1;
}

}  // namespace lab
