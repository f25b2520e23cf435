#pragma once
// Comparisons of protocol and file-name texts, where only ASCII letters fold.
#include <string_view>

// Whether `text` begins with `lower_prefix` (given in lower case), ASCII letters compared without case.
inline bool starts_with_ascii_folded(std::string_view text, std::string_view lower_prefix)
{
    if (text.size() < lower_prefix.size())
        return false;
    for (std::size_t index = 0; index < lower_prefix.size(); ++index) {
        char c = text[index];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[index])
            return false;
    }
    return true;
}
