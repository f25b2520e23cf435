#pragma once
// A program the core runs and reads: an argument vector with an absolute program
// path, standard input from /dev/null, pipes for both outputs, no other inherited
// descriptors, its own process group, an optional time limit, and the whole
// group killed and reaped when its owner lets go before it ended. The child dies
// with the core, however the core ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ChildLaunch {
    std::filesystem::path program; // must be absolute; no search path is consulted
    std::vector<std::string> arguments;
    // Laid over the core's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
};

class ChildProcess {
public:
    // The system's error text when the program cannot be started.
    static std::expected<std::unique_ptr<ChildProcess>, std::string> start(boost::asio::any_io_executor executor,
        const ChildLaunch& launch);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The pipes may be moved out to a reader task of their own.
    boost::asio::readable_pipe& output() { return output_; }
    boost::asio::readable_pipe& errors() { return errors_; }

    // Kills the process group once `limit` has passed, unless it ended before.
    void limit_time(std::chrono::milliseconds limit);

    // Waits for the end: the exit code, or minus the signal number that ended it.
    boost::asio::awaitable<std::expected<int, std::string>> wait();

    // Asks the process group to end at once. False when that request failed.
    bool terminate();

    bool exited() const;

private:
    friend void end_child_processes();
    struct State;
    ChildProcess(boost::asio::any_io_executor executor, std::shared_ptr<State> state, int output, int errors);

    std::shared_ptr<State> state_;
    boost::asio::readable_pipe output_;
    boost::asio::readable_pipe errors_;
};

// Kills the process group of every child still running, for the end of the core:
// the kernel ends only the children themselves when the core goes, not what they started.
void end_child_processes();

// Reads a pipe to its end. Beyond `limit` bytes the reading stops with nothing.
boost::asio::awaitable<std::expected<std::string, std::string>> read_pipe_capped(boost::asio::readable_pipe& pipe,
    std::size_t limit);

// Reads a pipe to its end and keeps only its last `limit` bytes (cut at a character start).
boost::asio::awaitable<std::expected<std::string, std::string>> read_pipe_tail(boost::asio::readable_pipe& pipe,
    std::size_t limit);
