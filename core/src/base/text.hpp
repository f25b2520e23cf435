#pragma once
// Small text helpers shared by every subsystem. Texts are UTF-8 throughout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

bool is_valid_utf8(std::string_view text);

// Trims every character with the Unicode White_Space property from both ends.
std::string_view trim_unicode_space(std::string_view text);

// The code points of a text (an invalid byte reads as U+FFFD), and back.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view characters);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Unicode normal forms (ICU). Invalid UTF-8 is replaced by U+FFFD first.
std::string to_nfc(std::string_view text);
std::string to_nfd(std::string_view text);
std::string to_nfkc(std::string_view text);

// Full Unicode lower-casing (ICU, root locale). Invalid UTF-8 is replaced by U+FFFD.
std::string to_lower_unicode(std::string_view text);

// Replaces each maximal invalid UTF-8 subpart with U+FFFD.
std::string to_valid_utf8(std::string_view text);
// The first `count` characters (code points) of a UTF-8 text; never cuts inside a sequence.
// An invalid byte counts as one character.
std::string first_characters(std::string_view text, std::size_t count);

// Trims ASCII white space (space, tab, CR, LF, FF, VT) from both ends.
std::string_view trim_ascii_space(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Equal but for the case of ASCII letters (header names, tokens, schemes).
bool equals_ascii_case(std::string_view a, std::string_view b);

// A NUL would silently cut a path or a command short at the system call.
bool contains_nul(std::string_view text);

// ASCII digits with an optional leading "+" and nothing else, fitting 64 bits.
std::optional<std::uint64_t> parse_plain_number(std::string_view text);
