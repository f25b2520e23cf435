/*
 * Keeps a bounded list of distinct texts in the state shared by a line, newest last, dropping the
 * oldest first, with each change under the list's own lock.
 */
#include "speech/recent_speech.hpp"

#include "base/text.hpp"
#include "lines/line.hpp"

#include <algorithm>

void remember_speech_text(LineShared& shared, std::string_view text)
{
    std::string kept(trim_unicode_space(text));
    if (kept.empty())
        return;
    std::lock_guard guard(shared.recent_speech.lock);
    auto& texts = shared.recent_speech.value;
    std::erase(texts, kept);
    texts.push_back(std::move(kept));
    while (texts.size() > recent_speech_limit)
        texts.pop_front();
}
