#include "lines/line_hooks.hpp"

LineHooks& line_hooks()
{
    static LineHooks hooks;
    return hooks;
}

void notify_line(LineEngine& engine, std::string_view method, const Json& params)
{
    if (auto notify = line_hooks().notify)
        notify(engine, method, params);
}

void push_line_state_from_below(LineEngine& engine)
{
    if (auto push = line_hooks().push_state)
        push(engine);
}

Json line_state_snapshot(LineEngine& engine)
{
    if (auto snapshot = line_hooks().snapshot)
        return snapshot(engine);
    return Json::object();
}

void publish_line_status_from_below(LineEngine& engine)
{
    if (auto publish = line_hooks().publish_status)
        publish(engine);
}
