// station-status: the running lab's status, as `station --status` prints it,
// for any user. It reads the status file and nothing else, opens no socket
// and holds no privilege, so it needs none of the mode that keeps the
// tool itself, which may bind ports 67 and 123, to root and its group.
#include <cstdio>
#include <cstring>

#include "status/show_status.h"

int main(int argc, char** argv) {
    if (argc == 1) return lab::show_status(nullptr);
    if (argc == 3 && std::strcmp(argv[1], "--status-file") == 0) return lab::show_status(argv[2]);
    if (argc == 2 && std::strncmp(argv[1], "--status-file=", 14) == 0 && argv[1][14] != '\0')
        return lab::show_status(argv[1] + 14);
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    std::fprintf(help ? stdout : stderr,
                 "usage: station-status [--status-file FILE]\n"
                 "  shows the running lab's status, as station --status does, for any user: a first line\n"
                 "  that sums it up, then the station and each instrument; 0 unless something needs\n"
                 "  attention or no lab is running\n");
    return help ? 0 : 2;
}
