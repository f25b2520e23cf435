#pragma once
// The open descriptors this process may hold. The usual soft limit (1,024) is far
// below what the line servers' caps would let peers open; at start the soft limit
// is raised to the hard one, and the servers size their caps from what is then in force.
#include <cstddef>

// Raises the soft limit of open descriptors to the hard limit; gives the soft limit then in force.
std::size_t raise_descriptor_limit();

// What the peers of all line servers together may cost, in descriptors: the soft limit
// less a reserve for files, the log, child processes, outside connections and new lines.
// Read once, at the first call.
std::size_t peer_descriptor_allowance();

// The most a setting's value may take, written as JSON: every snapshot and every
// save of the line carries each setting.
inline constexpr std::size_t setting_value_limit = 1024;
