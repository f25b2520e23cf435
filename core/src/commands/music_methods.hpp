#pragma once
// The line's music.* methods: settings, songs and folder of the line's shared store.
#include "commands/dispatch.hpp"

#include <string_view>
#include <utility>
#include <vector>

// The nine methods by name, for the dispatcher's table.
const std::vector<std::pair<std::string_view, RpcMethod>>& music_methods();
