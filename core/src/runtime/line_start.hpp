#pragma once
// Making a line: its channels, shared record, event relay and its thread "line-N".
#include "lines/line.hpp"
#include "platform/thread.hpp"
#include "runtime/line_wiring.hpp"
#include "runtime/core_settings.hpp"

#include <cstdint>
#include <expected>
#include <string>

// How a line's thread is started; tests put in one that fails.
using ThreadStarter = std::expected<void, std::string> (*)(const std::string& name, std::size_t stack_size, std::function<void()> body);

// The new line, or the reason its thread could not start; nothing of the line is left
// then, and every other line goes on. Without settings the line reads its own from
// the environment. The line is made of `wiring`; tests give one of a few subsystems.
std::expected<LineRef, std::string> create_line(std::uint32_t id, std::uint16_t port, ThreadStarter start_thread = start_named_thread,
    LineSettings settings = read_line_settings(), std::shared_ptr<const LineWiring> wiring = core_line_wiring());
