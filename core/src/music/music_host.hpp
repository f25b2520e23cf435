#pragma once
// The script's own music stores: musicNew, musicCall, musicAddData and musicAdd on
// __fw, the table of open stores by handle, and the jobs that carry store events and
// finished additions back to the script on the line thread.
#include "music/store.hpp"
#include "script/jsrt/jsrt.hpp"

#include <memory>
#include <vector>

struct LineEngine;

// The four rows, in the order scripts see them.
std::vector<jsrt::HostRow> music_host_rows(const std::shared_ptr<LineEngine>& engine);

// Runs one musicCall operation; the compact JSON answer.
std::string run_music_call(LineEngine& engine, std::uint64_t handle, const std::string& name, const std::string& arguments);
