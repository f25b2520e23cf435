/*
 * Guards one process-wide status record with a mutex that is held for single short steps. Two
 * setters called in a row can be interleaved with other threads, so values that must agree are
 * read through core_status_copy or written by one function.
 */
#include "core/core_status.hpp"

#include <mutex>
#include <utility>

namespace {

std::mutex status_lock;
CoreStatus status;

}

bool core_is_up()
{
    std::lock_guard guard(status_lock);
    return status.up;
}

void set_core_up(bool up)
{
    std::lock_guard guard(status_lock);
    status.up = up;
}

void set_core_starting(bool starting)
{
    std::lock_guard guard(status_lock);
    status.starting = starting;
}

void set_core_status(const std::string& text, bool err)
{
    std::lock_guard guard(status_lock);
    status.msg = text;
    status.err = err;
}

nlohmann::ordered_json core_status_reply()
{
    // The copy is taken first, so the JSON is built with the lock released.
    return core_status_reply(core_status_copy());
}

nlohmann::ordered_json core_status_reply(const CoreStatus& copy)
{
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["up"] = copy.up;
    reply["starting"] = copy.starting;
    reply["msg"] = copy.msg.empty() ? std::string("Đang kiểm tra lõi…") : copy.msg;
    reply["err"] = copy.err;
    return reply;
}

CoreStatus core_status_copy()
{
    std::lock_guard guard(status_lock);
    return status;
}

bool exchange_core_up(bool up)
{
    std::lock_guard guard(status_lock);
    // Reading and writing under one lock means that, of several callers reporting the same change,
    // one alone sees the old value.
    return std::exchange(status.up, up);
}

void settle_core_start(bool up)
{
    // One lock for both fields: a reader cannot find `starting` cleared beside an outdated `up`.
    std::lock_guard guard(status_lock);
    status.up = up;
    status.starting = false;
}
