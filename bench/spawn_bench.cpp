// Times the start of a child program (/bin/true, started and reaped) while this process
// holds MIB mebibytes of written memory, as a core with many lines and games does: the
// core's own start (spawn_tied), glibc's posix_spawn, and a plain fork and exec, as the
// core started its children before. Prints one JSON object of microseconds (medians).
// `spawn_bench MIB ROUNDS`.
#include "platform/tied_spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

char program[] = "/bin/true";
char* arguments[] = { program, nullptr };

void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

bool tied_start()
{
    auto pid = spawn_tied({ .program = program, .argv = arguments, .envp = environ, .output = 1, .errors = 2 });
    if (!pid)
        return false;
    reap(*pid);
    return true;
}

bool posix_start()
{
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) != 0)
        return false;
    reap(pid);
    return true;
}

bool fork_start()
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(program, arguments, environ);
        ::_exit(127);
    }
    if (pid < 0)
        return false;
    reap(pid);
    return true;
}

double median_microseconds(bool (*start)(), int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto begun = std::chrono::steady_clock::now();
        if (!start()) {
            std::perror("start");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: spawn_bench MIB ROUNDS\n");
        return 2;
    }
    std::size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
    int rounds = std::max(1, std::atoi(argv[2]));
    void* held = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    std::memset(held, 1, bytes); // resident, as a heap that has been written
    tied_start(); // the spawning thread starts with the first child
    double tied = median_microseconds(tied_start, rounds);
    double posix = median_microseconds(posix_start, rounds);
    double forked = median_microseconds(fork_start, rounds);
    std::printf("{\"tied\":%.1f,\"posix\":%.1f,\"fork\":%.1f}\n", tied, posix, forked);
    return 0;
}
