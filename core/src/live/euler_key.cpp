#include "live/euler_key.hpp"

#include "lines/line_jobs.hpp"

void post_euler_key_to_line(const CommandSender& commands, std::string key)
{
    (void)post_line_job(commands, [key = std::move(key)](LineEngine& engine) { job_apply_euler_key(engine, key); });
}

void job_apply_euler_key(LineEngine&, const std::string&)
{
    // The live session's key switch arrives with the live-session work.
}
