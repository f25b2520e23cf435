/*
 * Finds a line's reading queue, making it on first use, and clears or reports it for the
 * front-end; clearing drops only the waiting texts and leaves the busy flag and current text
 * alone.
 */
#include "assist/reader_queue.hpp"

ReaderQueue& reader_queue_of(AssistState& state, std::uint32_t line)
{
    return state.reader_queues[line];
}

Json clear_reader_queue(std::uint32_t line)
{
    with_assist_state([line](AssistState& state) { reader_queue_of(state, line).items.clear(); });
    return true;
}

Json reader_queue_info(std::uint32_t line)
{
    return with_assist_state([line](AssistState& state) {
        ReaderQueue& queue = reader_queue_of(state, line);
        Json info = Json::object();
        info["now"] = queue.busy ? queue.current : std::string();
        info["queue"] = queue.items.size();
        return info;
    });
}
