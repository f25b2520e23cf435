/*
 * Forwards each call to the matching function pointer in `engine.hooks`, and quietly skips a
 * pointer that is still null.
 */
#include "lines/line_hooks.hpp"

#include "lines/line_engine.hpp"

void notify_line(LineEngine& engine, std::string_view method, const Json& params)
{
    if (auto notify = engine.hooks.notify)
        notify(engine, method, params);
}

void push_line_state_from_below(LineEngine& engine)
{
    if (auto push = engine.hooks.push_state)
        push(engine);
}

Json line_state_snapshot(LineEngine& engine)
{
    if (auto snapshot = engine.hooks.snapshot)
        return snapshot(engine);
    // A snapshot has to return something, so an unset hook yields an empty object rather than
    // null.
    return Json::object();
}

void publish_line_status_from_below(LineEngine& engine)
{
    if (auto publish = engine.hooks.publish_status)
        publish(engine);
}
