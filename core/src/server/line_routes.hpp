#pragma once
// The route table of a line's server.
#include "lines/line.hpp"
#include "server/router.hpp"

// 40 MiB: a whole music upload fits into one call.
inline constexpr std::uint64_t body_limit_rpc = 41'943'040;

Router make_line_router(LineRef line);
