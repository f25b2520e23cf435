#include "live/event_memo.hpp"

#include "speech/line_speech.hpp"
#include "speech/text_filter.hpp"

#include <vector>

namespace {

struct Kept {
    MemoStep step;
    std::string input;
    std::string answer;
};

// An event has one text and a name or two; a few entries are all it ever needs.
inline constexpr std::size_t memo_entries = 8;

struct Memo {
    int depth = 0;
    std::vector<Kept> kept;
};

thread_local Memo memo;

} // namespace

EventMemo::EventMemo()
{
    ++memo.depth;
}

EventMemo::~EventMemo()
{
    if (--memo.depth == 0)
        memo.kept.clear();
}

const std::string* memo_find(MemoStep step, std::string_view input)
{
    if (memo.depth == 0)
        return nullptr;
    for (auto const& entry : memo.kept)
        if (entry.step == step && entry.input == input)
            return &entry.answer;
    return nullptr;
}

void memo_keep(MemoStep step, std::string_view input, const std::string& answer)
{
    if (memo.depth == 0 || memo.kept.size() >= memo_entries)
        return;
    memo.kept.push_back({ step, std::string(input), answer });
}

std::string sanitized_text(std::string_view text)
{
    return remembered(MemoStep::text, text, [&] { return sanitize_text(text); });
}

std::string sanitized_name(const LineEngine& engine, std::string_view name)
{
    // The line's default name stands in for a name that is left empty; a hook may change it.
    auto const& fallback = line_speech(engine).default_name;
    std::string key;
    key.reserve(fallback.size() + 1 + name.size());
    key.append(fallback).append(1, '\0').append(name);
    return remembered(MemoStep::name, key, [&] { return sanitize_viewer_name(name, fallback); });
}
