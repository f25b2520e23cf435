#pragma once
#include "base/task.hpp"

#include <string>
#include <vector>

// Names of the machine's active audio output devices, cached for 30 s.
asio::awaitable<std::vector<std::string>> list_audio_devices();
