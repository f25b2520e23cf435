#pragma once
// One running program per user: a lock file and a Unix socket in the private
// instance folder. A second start hands its arguments and working folder over
// the socket and ends.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};

// `unanswered`: another program holds the lock but did not take this start.
enum class InstanceRole { primary, handed_over, unanswered };

struct InstanceClaim {
    InstanceRole role = InstanceRole::primary;
    int lock_fd = -1;
    int listen_fd = -1;
};

// Takes the lock, or hands `start` to the running program (waiting at most 10 s
// for it to take them); takes the lock after all when that program ended instead. A folder that cannot be used leaves this start primary
// without a socket.
InstanceClaim claim_single_instance(const SecondStart& start);
// Serves hand-overs on the runtime; each one reaches `on_second_start`.
void serve_second_starts(InstanceClaim& claim, std::function<void(SecondStart)> on_second_start);

// The message form of a hand-over, and its reader (bounded, lenient).
std::string second_start_message(const SecondStart& start);
bool read_second_start_message(std::string_view text, SecondStart& start);
