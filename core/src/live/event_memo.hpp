#pragma once
// While one live event is handled, its comment text and viewer name pass the filters
// several times (the raw event, the viewer, the comment); each answer is worked out
// once. Outside an event only cleaned names are kept, and only while the word list they
// were judged by is still the one in force, so a changed list counts at the next event.
#include <string>
#include <string_view>

struct LineEngine;

// Holds the answers on this thread for as long as it lives.
class EventMemo {
public:
    EventMemo();
    EventMemo(const EventMemo&) = delete;
    EventMemo& operator=(const EventMemo&) = delete;
    ~EventMemo();
};

// Whether this thread is handling a live event (an EventMemo is held).
bool handling_live_event();

enum class MemoStep { blocked, toxic, text, name };

// The answer kept for `input`, or null when there is none (or no memo is held).
const std::string* memo_find(MemoStep step, std::string_view input);
void memo_keep(MemoStep step, std::string_view input, const std::string& answer);

template<class Work>
std::string remembered(MemoStep step, std::string_view input, Work&& work)
{
    if (auto const* kept = memo_find(step, input))
        return *kept;
    std::string answer = work();
    memo_keep(step, input, answer);
    return answer;
}

// `is_toxic`, `sanitize_text` and `sanitize_name` through the memo (a comment that
// cleans to itself is judged once for its block test and its cleaning); cleaned names are also kept
// from one event to the next while the streamer's word list stays the same.
bool toxic_text(std::string_view text);
std::string sanitized_text(std::string_view text);
std::string sanitized_name(const LineEngine& engine, std::string_view name);
