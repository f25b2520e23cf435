#pragma once
// What a JSON-RPC method gives back: its result, or the text of its error.
#include "base/json.hpp"

#include <expected>
#include <string>

using RpcResult = std::expected<Json, std::string>;
