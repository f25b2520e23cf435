// The host functions on __fw that read the live session.
#include "live/live_wiring.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"
#include "script/host_args.hpp"
#include "script/host_functions.hpp"
#include "script/line_wiring.hpp"

#include <cmath>

namespace {

jsrt::HostResult host_connected(LineEngine& engine, const jsrt::Args&)
{
    return live_session(engine).tiktok.connected;
}

// A negative count is reported as 0, so the script never sees a number of viewers below zero.
jsrt::HostResult host_viewer_count(LineEngine& engine, const jsrt::Args&)
{
    auto count = live_session(engine).tiktok.viewer_count;
    return count < 0 ? 0.0 : static_cast<double>(count);
}

// Counts the viewers active within the window given as the first argument. The argument is read
// first and checked afterwards, so `window` must not be used before failed() has been asked; a bad
// argument returns its error instead of a count.
jsrt::HostResult host_real_active_count(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "realActiveCount", 1);
    auto window = in.count(0);
    if (in.failed())
        return in.error();
    return static_cast<double>(real_active_count(engine, window));
}

jsrt::HostResult host_last_real_at(LineEngine& engine, const jsrt::Args&)
{
    return static_cast<double>(live_session(engine).last_real_at);
}

jsrt::HostResult host_is_sim(LineEngine& engine, const jsrt::Args&)
{
    return live_session(engine).sim;
}

// Sets one flag on the session, not a counter: after two begins a single simEnd already clears it.
// Each begin therefore needs its end before real events are handled again, or isSim keeps
// answering true.
jsrt::HostResult host_sim_begin(LineEngine& engine, const jsrt::Args&)
{
    live_session(engine).sim = true;
    return jsrt::Undefined {};
}

jsrt::HostResult host_sim_end(LineEngine& engine, const jsrt::Args&)
{
    live_session(engine).sim = false;
    return jsrt::Undefined {};
}

} // namespace

void add_live_host_functions(LineWiring& wiring)
{
    wiring.add_host_function("connected", host_connected);
    wiring.add_host_function("viewerCount", host_viewer_count);
    wiring.add_host_function("realActiveCount", host_real_active_count);
    wiring.add_host_function("lastRealAt", host_last_real_at);
    wiring.add_host_function("isSim", host_is_sim);
    wiring.add_host_function("simBegin", host_sim_begin);
    wiring.add_host_function("simEnd", host_sim_end);
}
