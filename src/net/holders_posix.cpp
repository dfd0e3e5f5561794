// What holds a UDP port, from /proc: the socket's inode in /proc/net/udp,
// then the process with that socket among its descriptors (every process's
// as root, only this user's otherwise); and whether this station's service
// runs, as systemd says.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "net/net.h"

extern char** environ;

namespace net {

namespace {

// The inodes of the sockets on UDP `port` (host order) of `addr`, then of
// every address, at most `room` of them into `inodes`; their count. /proc
// prints the address as the 32-bit value that holds it in network order,
// in this host's byte order. Sockets tied to different cards share a port
// of every address: there may be several.
int socket_inodes(std::uint32_t addr, std::uint16_t port, unsigned long* inodes, int room) {
    std::FILE* table = std::fopen("/proc/net/udp", "r");
    if (table == nullptr) return 0;
    char line[512];
    int exact = 0, any = 0;
    unsigned long anywhere[8];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned long local = 0, inode = 0;
        unsigned int local_port = 0;
        if (std::sscanf(line, " %*d: %lx:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*d %lu", &local, &local_port,
                        &inode) != 3 ||
            local_port != port)
            continue;
        if (addr == 0 || local == addr) {
            if (exact < room) inodes[exact++] = inode;
        } else if (local == 0 && any < 8) {
            anywhere[any++] = inode;
        }
    }
    std::fclose(table);
    for (int i = 0; i < any && exact < room; ++i) inodes[exact++] = anywhere[i];
    return exact;
}

// The process with socket `inode` among its descriptors; 0 where none this
// user may look into has it.
unsigned long process_with(unsigned long inode) {
    char wanted[48];
    std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    unsigned long found = 0;
    for (const dirent* p = readdir(processes); p != nullptr && found == 0; p = readdir(processes)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(p->d_name, &end, 10);
        if (pid == 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%lu/fd", pid);
        DIR* fds = opendir(path);
        if (fds == nullptr) continue;  // another user's
        for (const dirent* fd = readdir(fds); fd != nullptr; fd = readdir(fds)) {
            char link[48];
            const ssize_t n = readlinkat(dirfd(fds), fd->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            if (std::strcmp(link, wanted) == 0) {
                found = pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(processes);
    return found;
}

// /proc/PID/NAME's first line into `out`; "" where it cannot be read.
void proc_text(const char* pid, const char* name, char* out, std::size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/%s", pid, name);
    out[0] = '\0';
    if (std::FILE* f = std::fopen(path, "r")) {
        if (std::fgets(out, static_cast<int>(size), f) == nullptr) out[0] = '\0';
        out[std::strcspn(out, "\n")] = '\0';
        std::fclose(f);
    }
}

// Whether process `pid` runs this very program: the same file, or where
// its file cannot be read, the same name.
bool runs_this_program(unsigned long pid, const char* comm) {
    char path[64], theirs[4096], mine[4096];
    std::snprintf(path, sizeof path, "/proc/%lu/exe", pid);
    const ssize_t n = readlink(path, theirs, sizeof theirs - 1);
    const ssize_t m = readlink("/proc/self/exe", mine, sizeof mine - 1);
    if (n > 0 && m > 0) return n == m && std::memcmp(theirs, mine, static_cast<std::size_t>(n)) == 0;
    char own[64];
    proc_text("self", "comm", own, sizeof own);
    return own[0] != '\0' && std::strcmp(own, comm) == 0;
}

}  // namespace

// Of several holders, one of this program's is named: it is the one that
// holds the port on the station's card, where another server holds it for
// its own card.
PortHolder port_holder(std::uint32_t addr, std::uint16_t port) {
    unsigned long inodes[8];
    const int count = socket_inodes(addr, port, inodes, 8);
    PortHolder first{};
    for (int i = 0; i < count; ++i) {
        PortHolder holder{};
        holder.pid = process_with(inodes[i]);
        if (holder.pid != 0) {
            char pid[24];
            std::snprintf(pid, sizeof pid, "%lu", holder.pid);
            proc_text(pid, "comm", holder.program, sizeof holder.program);
            holder.ours = runs_this_program(holder.pid, holder.program);
        }
        if (holder.ours) return holder;
        if (i == 0) first = holder;
    }
    return first;
}

// As systemctl is-active says: the unit runs, or is starting or reloading.
// A check the service runs itself (before its run) is not beside it.
bool station_service_active() {
    if (std::FILE* cgroup = std::fopen("/proc/self/cgroup", "r")) {
        char line[512];
        bool inside = false;
        while (!inside && std::fgets(line, sizeof line, cgroup) != nullptr)
            inside = std::strstr(line, "/station.service") != nullptr;
        std::fclose(cgroup);
        if (inside) return false;
    }
    for (const char* systemctl : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        if (access(systemctl, X_OK) != 0) continue;
        char* const argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("is-active"),
                              const_cast<char*>("--quiet"), const_cast<char*>("station.service"), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, systemctl, &quiet, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) return false;
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return false;
}

}  // namespace net
