/*
 * Starts programs that run on independently of the core, and tests whether a file can be executed.
 */
#include "platform/process.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat info {};
    // Directories can carry the execute permission too, hence the test for a regular file; stat
    // follows symbolic links.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments, const std::filesystem::path& folder)
{
    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    // These pointers lead into argv_text, which must not change or go away before the spawn.
    std::vector<char*> argv;
    for (auto& argument : argv_text)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Our sockets are not close-on-exec; a child that outlived the core would keep its ports.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // The spawn returns its error number directly, with 0 for success, and does not report through
    // errno.
    int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        return false;
    // Only the pid is captured, since this thread outlives the call; waitpid is repeated when a
    // signal interrupts it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }).detach();
    return true;
}
