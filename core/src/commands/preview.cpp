#include "commands/preview.hpp"

#include "lines/line_jobs.hpp"
#include "lines/line_engine.hpp"

ReplyReceiver<Signal> spawn_close_preview(LineEngine&)
{
    // No preview window exists until the preview work lands: the close is over at once.
    auto [sender, receiver] = make_reply_slot<Signal>();
    sender.send(Signal {});
    return std::move(receiver);
}

void open_preview_window(LineEngine& engine, LineJob follow_up)
{
    // The preview work opens the window first; until it lands there is nothing to open.
    post_line_job(engine.self, std::move(follow_up));
}
