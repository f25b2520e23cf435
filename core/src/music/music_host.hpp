#pragma once
// The script's own music stores: musicNew, musicCall, musicAddData and musicAdd on
// __fw (rows of their own table), the stores by handle, and the jobs that carry store
// events and finished additions back to the script on the line thread.
#include <cstdint>
#include <string>

struct LineEngine;

// Runs one musicCall operation; the compact JSON answer.
std::string run_music_call(LineEngine& engine, std::uint64_t handle, const std::string& name, const std::string& arguments);
