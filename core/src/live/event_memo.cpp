#include "live/event_memo.hpp"

#include "speech/line_speech.hpp"
#include "speech/text_filter.hpp"

#include <unordered_map>
#include <vector>

namespace {

struct Kept {
    MemoStep step;
    std::string input;
    std::string answer;
};

// An event has one text (judged, cleaned, and judged again when cleaning changed it)
// and a name or two; a few entries are all it ever needs.
inline constexpr std::size_t memo_entries = 12;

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

bool handling_live_event()
{
    return memo.depth > 0;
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

bool toxic_text(std::string_view text)
{
    return !remembered(MemoStep::toxic, text, [&] { return std::string(is_toxic(text) ? "1" : ""); }).empty();
}

std::string sanitized_text(std::string_view text)
{
    return remembered(MemoStep::text, text, [&] { return sanitize_text_with(text, toxic_text); });
}

namespace {

struct KeptName {
    std::string answer;
    BannedPhrases list_used; // null: the streamer's list played no part
};

// The same viewers write again and again, so their cleaned names outlive the event.
// A name the streamer's list helped to judge is kept only while that list is the one
// in force and fresh; once it is due to be read again, the name is judged anew and the
// file is read exactly when it would have been without this table.
inline constexpr std::size_t kept_names_most = 1024;
thread_local std::unordered_map<std::string, KeptName> kept_names;

const std::string* kept_name(const std::string& key)
{
    auto found = kept_names.find(key);
    if (found == kept_names.end())
        return nullptr;
    if (found->second.list_used && found->second.list_used != fresh_banned_words())
        return nullptr;
    return &found->second.answer;
}

std::string clean_name(const std::string& key, std::string_view name, std::string_view fallback)
{
    if (auto const* kept = kept_name(key))
        return *kept;
    BannedPhrases list_used;
    auto answer = sanitize_viewer_name_noting(name, fallback, list_used);
    if (kept_names.size() >= kept_names_most)
        kept_names.clear();
    kept_names.insert_or_assign(key, KeptName { answer, std::move(list_used) });
    return answer;
}

} // namespace

std::string sanitized_name(const LineEngine& engine, std::string_view name)
{
    // The line's default name stands in for a name that is left empty; a hook may change it.
    auto const& fallback = line_speech(engine).default_name;
    std::string key;
    key.reserve(fallback.size() + 1 + name.size());
    key.append(fallback).append(1, '\0').append(name);
    return remembered(MemoStep::name, key, [&] { return clean_name(key, name, fallback); });
}
