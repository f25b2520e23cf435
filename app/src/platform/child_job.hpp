#pragma once
// Helper programs that must not outlive this one (the local speech servers, the
// private display). Each starts in its own process group with a parent-death signal,
// forked from one thread that lives as long as the process (the signal follows
// the thread that forked, not the process). A pidfd is kept for each, so a
// process id that the system has handed to someone else is never signalled.
#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct JobChildState;

struct JobChild {
    int pid = 0;
    std::shared_ptr<JobChildState> state;
};

struct JobSpawn {
    // argv[0] is looked up on PATH when it holds no slash.
    std::vector<std::string> argv;
    // Empty: this process's environment.
    std::vector<std::string> environment;
    // Empty: this process's working folder.
    fs::path folder;
    // Standard output and error go here (appended); empty: /dev/null.
    fs::path output_file;
    // What ends it, at our death and through kill_job_child: a program that
    // must tidy up after itself (a display server's lock files) gets SIGTERM.
    int end_signal = SIGKILL;
};

// The system's error text when the start fails.
std::expected<JobChild, std::string> spawn_job_child(const JobSpawn& request);
bool job_child_running(const JobChild& child);
// Sends the child's end signal to its process group while its leader is still
// ours to name, then to the leader itself through its pidfd. Does not wait.
void kill_job_child(const JobChild& child);
// The same for every job child that still runs; for the end of the program.
void kill_job_children();
