/*
 * Cuts a text by characters while counting bytes: two characters of "aéb" end at byte 3.
 */
#include "game/text_cut.hpp"

#include "base/utf8.hpp"

std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        char32_t ignored;
        // Length 0 marks an invalid byte; stepping over it keeps the loop moving.
        auto length = decode_utf8_at(text, at, ignored);
        at += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, at));
}
