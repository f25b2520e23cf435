#pragma once
// What the error report says about this machine, from /etc/os-release, uname,
// /proc/cpuinfo, /proc/meminfo and sysinfo. Every missing source has a fallback.
#include "base/bug_report.hpp"

#include <optional>
#include <string_view>

SystemFacts read_system_facts();

// The readers of the text sources, for their own checks.
// NAME and VERSION_ID of an os-release text (quotes and escapes undone).
void read_os_release(std::string_view text, SystemFacts& facts);
// The first processor's "model name" and the number of "processor" entries.
void read_cpuinfo(std::string_view text, SystemFacts& facts);
// MemAvailable in bytes, when the text has it.
std::optional<std::uint64_t> read_mem_available(std::string_view text);
