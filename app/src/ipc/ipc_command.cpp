/*
 * Turns an "ipc" invoke into a task that parses the payload, dispatches it and replies once, with
 * true and the result or false and the error text as JSON.
 */
#include "ipc/ipc_command.hpp"

#include "base/runtime.hpp"
#include "ipc/dispatch.hpp"

namespace {

asio::awaitable<void> ipc_command(App* app, std::string payload,
                                  std::move_only_function<void(bool, std::string)> reply)
{
    auto call = read_ipc_payload(payload);
    if (!call) {
        reply(false, reply_json(call.error()));
        co_return;
    }
    auto result = co_await dispatch_ipc(*app, std::move(call->ch), std::move(call->args));
    if (result)
        reply(true, reply_json(*result));
    else
        reply(false, reply_json(result.error()));
}

}

bool handle_invoke(InvokeCall& call)
{
    // Tested before anything is moved, so a declined call is left intact.
    if (call.command != "ipc")
        return false;
    spawn_task(ipc_command(call.app, std::move(call.payload), std::move(call.reply)), "ipc_command");
    return true;
}
