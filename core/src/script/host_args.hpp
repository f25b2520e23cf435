#pragma once
// The calling rules every host function on __fw follows: a fixed number of
// required arguments, converted in order, never coerced. The first misfit
// becomes the TypeError that the script sees; the function then does nothing.
#include "script/jsrt/jsrt.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HostArgs {
public:
    HostArgs(const jsrt::Args& args, std::string_view function, std::size_t required);

    bool failed() const { return error_.has_value(); }
    jsrt::TypeError error() const { return *error_; }

    std::string text(std::size_t index);
    double number(std::size_t index);
    std::uint64_t id(std::size_t index);      // truncated; NaN and below 0 give 0, saturating above
    std::int64_t count(std::size_t index);    // truncated, saturating at both ends; NaN gives 0
    std::optional<std::vector<std::uint8_t>> bytes(std::size_t index); // any value; nothing when unreadable

private:
    bool want(std::size_t index, bool ok, std::string_view expected);

    const jsrt::Args& args_;
    std::string_view function_;
    std::optional<jsrt::TypeError> error_;
};

// The conversion behind HostArgs::id, for timers and the like.
std::uint64_t number_to_id(double value);
std::int64_t number_to_count(double value);

// Bodies of the host functions that need no line.
jsrt::HostResult host_fs_exists(const jsrt::Args& args);
jsrt::HostResult host_fs_read_text(const jsrt::Args& args);
jsrt::HostResult host_fs_read_bytes(const jsrt::Args& args);
jsrt::HostResult host_fs_write(const jsrt::Args& args);
jsrt::HostResult host_fs_write_queued(const jsrt::Args& args);
jsrt::HostResult host_fs_write_in_turn(const jsrt::Args& args);
jsrt::HostResult host_fs_append(const jsrt::Args& args);
jsrt::HostResult host_fs_readdir(const jsrt::Args& args);
jsrt::HostResult host_fs_stat(const jsrt::Args& args);
jsrt::HostResult host_fs_mkdir(const jsrt::Args& args);
jsrt::HostResult host_fs_rm(const jsrt::Args& args);
jsrt::HostResult host_fs_rename(const jsrt::Args& args);
jsrt::HostResult host_fs_copy(const jsrt::Args& args);
jsrt::HostResult host_exec(const jsrt::Args& args);
jsrt::HostResult host_exec_file(const jsrt::Args& args);
jsrt::HostResult host_b64decode(const jsrt::Args& args);
jsrt::HostResult host_b64encode(const jsrt::Args& args);
jsrt::HostResult host_utf8encode(const jsrt::Args& args);
jsrt::HostResult host_utf8decode(const jsrt::Args& args);
