#include "child_run.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string slurp(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    return text;
}

}  // namespace

FakeRun::FakeRun() {
    void* shared = mmap(nullptr, sizeof(fake::Net), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) std::abort();
    net_ = static_cast<fake::Net*>(shared);  // zero-filled by the system
    net_->stop_at_ms = -1;                    // no stop unless a test asks for one
    net_->station_addr = net::inet_addr("10.1.1.100");
    net_->station_mask = net::inet_addr("255.255.255.0");
}

FakeRun::~FakeRun() { munmap(net_, sizeof(fake::Net)); }

namespace {

// Points the child's standard output where `console` says.
void set_up_stdout(Console console, std::FILE* out, std::FILE* err) {
    switch (console) {
        case Console::kSeparate:
            dup2(fileno(out), 1);
            break;
        case Console::kMerged:
            dup2(fileno(err), 1);
            break;
        case Console::kFull:
            dup2(open("/dev/full", O_WRONLY), 1);
            break;
        case Console::kClosed:
            close(1);
            break;
        case Console::kBrokenPipe: {
            int ends[2];
            if (pipe(ends) != 0) std::_Exit(96);
            close(ends[0]);
            dup2(ends[1], 1);
            break;
        }
    }
}

}  // namespace

Outcome FakeRun::run(const std::function<int()>& body, Console console) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (!out || !err) std::abort();
    // Nothing the test process has buffered may be written twice.
    std::fflush(nullptr);

    const pid_t child = fork();
    if (child == -1) std::abort();
    if (child == 0) {
        dup2(fileno(err), 2);
        set_up_stdout(console, out, err);
        // The tool starts with a stream that has never written; this one has
        // written the test's own output. A seek between writes is the
        // standard way back to that neutral state.
        std::fseek(stdout, 0, SEEK_CUR);
        std::clearerr(stdout);
        fake::g_net = net_;
        std::exit(body());  // flushes standard output, as the tool's own exit does
    }

    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    Outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = slurp(out);
    o.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return o;
}
