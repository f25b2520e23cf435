#pragma once
// The system clipboard, as plain text.
#include "base/runtime.hpp"

#include <string>

asio::awaitable<void> write_clipboard_text(std::string text);
