#pragma once
// What the core operations set off in the window side, which sits above them.
// The setup fills these; until a subsystem is there its hook does nothing.
#include <boost/asio/awaitable.hpp>

#include <functional>

struct CoreHooks {
    // Closes every game window before the core goes away.
    std::function<boost::asio::awaitable<void>()> close_all_game_windows;
    // Forgets which reader voice each line was sent, so the next send goes out again.
    std::function<void()> forget_reader_voices;
};

void set_core_hooks(CoreHooks hooks);
boost::asio::awaitable<void> close_all_game_windows();
void forget_reader_voices();
