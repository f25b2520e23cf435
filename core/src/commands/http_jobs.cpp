/*
 * Answers the web server's state and music requests from a freshly built snapshot; the music entry
 * is passed on only when its shared flag is true.
 */
#include "commands/http_jobs.hpp"

#include "commands/snapshot.hpp"

Json job_state_snapshot(LineEngine& engine)
{
    return build_state_snapshot(engine);
}

Json job_music_status(LineEngine& engine)
{
    auto snapshot = build_state_snapshot(engine);
    if (auto music = snapshot.find("music"); music != snapshot.end() && music->is_object()) {
        auto shared = music->find("shared");
        if (shared != music->end() && shared->is_boolean() && shared->get<bool>())
            return std::move(*music);
    }
    return Json { { "shared", false } };
}
