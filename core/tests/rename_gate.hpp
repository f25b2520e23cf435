#pragma once
// A stand-in for the file writer's rename step, so that tests can hold a write
// between its temporary file and its rename, where a slow disk would hold it.
#include "base/file_writer.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// The whole content of a file; empty when it cannot be read.
inline std::string written_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A rename step that records every rename (with what the temporary file held at
// that moment) and holds the first rename onto a file named `held_name` until released.
class RenameGate {
public:
    struct Rename {
        std::filesystem::path from;
        std::filesystem::path to;
        std::string content;
    };

    explicit RenameGate(std::string held_name = {})
    {
        state_->held_name = std::move(held_name);
    }
    ~RenameGate() { release(); }
    RenameGate(const RenameGate&) = delete;
    RenameGate& operator=(const RenameGate&) = delete;

    RenameFunction function() const
    {
        return [state = state_](const std::filesystem::path& from, const std::filesystem::path& to) {
            std::unique_lock guard(state->lock);
            if (!state->held && to.filename() == state->held_name) {
                state->held = true;
                state->changed.notify_all();
                state->changed.wait(guard, [&] { return state->released; });
            }
            state->renames.push_back({ from, to, written_text(from) });
            guard.unlock();
            std::error_code ec;
            std::filesystem::rename(from, to, ec);
            return ec;
        };
    }

    bool wait_until_held()
    {
        std::unique_lock guard(state_->lock);
        return state_->changed.wait_for(guard, std::chrono::seconds(10), [&] { return state_->held; });
    }

    void release()
    {
        std::lock_guard guard(state_->lock);
        state_->released = true;
        state_->changed.notify_all();
    }

    std::vector<Rename> renames() const
    {
        std::lock_guard guard(state_->lock);
        return state_->renames;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::string held_name;
        bool held = false;
        bool released = false;
        std::vector<Rename> renames;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Puts a gate's rename step in place for one scope.
class RenameGateInUse {
public:
    explicit RenameGateInUse(const RenameGate& gate) { set_rename_function_for_tests(gate.function()); }
    ~RenameGateInUse() { set_rename_function_for_tests(nullptr); }
    RenameGateInUse(const RenameGateInUse&) = delete;
    RenameGateInUse& operator=(const RenameGateInUse&) = delete;
};
