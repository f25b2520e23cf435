#pragma once
// Threads of our own, for the work that must own an OS thread (a line and its script
// machine): a name the system shows and a stack size of the caller's choosing, which
// std::thread cannot give.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

// Starts `body` on a detached thread; the error text of the system when it cannot.
std::expected<void, std::string> start_named_thread(const std::string& name, std::size_t stack_size, std::function<void()> body);
