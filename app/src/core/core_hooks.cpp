/*
 * Keeps the hooks under a lock but calls them from a copy, so the lock is free while a hook runs
 * and a hook may itself call set_core_hooks.
 */
#include "core/core_hooks.hpp"

#include <mutex>

namespace {

std::mutex hooks_lock;
CoreHooks hooks;

CoreHooks current_hooks()
{
    std::lock_guard guard(hooks_lock);
    return hooks;
}

}

void set_core_hooks(CoreHooks replacement)
{
    std::lock_guard guard(hooks_lock);
    hooks = std::move(replacement);
}

boost::asio::awaitable<void> close_all_game_windows()
{
    // The local copy keeps the callable alive while its coroutine is suspended, even if the hooks
    // are replaced meanwhile.
    if (auto close = current_hooks().close_all_game_windows)
        co_await close();
}

void forget_reader_voices()
{
    if (auto forget = current_hooks().forget_reader_voices)
        forget();
}
