/*
 * Pure string helpers that take names and paths apart and build names that can be stored, escaped
 * or shown. The path helpers build on one another: the last component is cut out first, then its
 * extension, and the stem is what the extension leaves. stored_file_base makes the cleaned base
 * that stored_file_candidate then numbers. The helpers that return views point into the caller's
 * text, so that text must outlive them.
 */
#include "music/file_names.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <array>

namespace {

constexpr std::array<std::string_view, 8> audio_extensions { "mp3", "wav", "m4a", "aac", "ogg", "flac", "opus", "webm" };

// The characters that file_name_pattern matches: <>:"/\|?* and U+0000 to U+001F.
bool is_forbidden_name_byte(unsigned char c)
{
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?'
        || c == '*';
}

} // namespace

std::string_view last_path_component(std::string_view path)
{
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> file_extension(std::string_view name)
{
    if (name.empty() || name == "..")
        return std::nullopt;
    auto dot = name.rfind('.');
    // A leading dot alone marks no extension, so ".mp3" has none, while "song." has an empty one
    // and still gets the stem "song".
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

std::string_view file_stem(std::string_view name)
{
    auto extension = file_extension(name);
    if (!extension)
        return name;
    // The extra 1 removes the dot: "a.b.mp3" has 7 bytes, less 3, less 1, which leaves "a.b".
    return name.substr(0, name.size() - extension->size() - 1);
}

bool is_audio_file(std::string_view path)
{
    auto extension = file_extension(last_path_component(path));
    if (!extension || !is_valid_utf8(*extension))
        return false;
    auto lowered = to_lower_unicode(*extension);
    for (auto known : audio_extensions)
        if (lowered == known)
            return true;
    return false;
}

std::string encode_url_segment(std::string_view text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char raw : text) {
        auto c = static_cast<unsigned char>(raw);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_';
        if (plain)
            out += raw;
        else if (c == ' ')
            out += "%20";
        else {
            out += '%';
            // High half first, then low half: byte 0xE1 becomes "%E1", so a character of several
            // bytes gives several escapes.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string stored_file_base(std::string_view name)
{
    auto stem = file_stem(last_path_component(name));
    std::string cleaned;
    bool in_run = false;
    for (char raw : stem) {
        // A run of forbidden characters yields a single "_": "a<>b" becomes "a_b". Slashes do not
        // get this far, since only the last path component is cleaned.
        if (is_forbidden_name_byte(static_cast<unsigned char>(raw))) {
            if (!in_run)
                cleaned += '_';
            in_run = true;
        } else {
            cleaned += raw;
            in_run = false;
        }
    }
    // Trimming comes before the cut, so leading blanks do not use up the 100 characters.
    auto base = first_characters(trim_unicode_space(to_valid_utf8(cleaned)), 100);
    return base.empty() ? std::string("bai-hat") : base;
}

std::string stored_file_candidate(const std::string& base, const std::string& extension, unsigned index)
{
    // The second candidate has index 1 and shows "(2)", hence the index + 1 below.
    if (index == 0)
        return base + "." + extension;
    return base + " (" + std::to_string(index + 1) + ")." + extension;
}

std::string printable_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        auto length = decode_utf8_at(text, i, code);
        // An undecodable byte becomes U+FFFD and only that byte is skipped, so decoding resumes at
        // the next one.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Besides the control ranges, U+2028 and U+2029 count because they break lines; each
        // becomes one blank.
        bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029;
        if (control)
            out += ' ';
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}
