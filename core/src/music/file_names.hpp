#pragma once
// How the music library reads and makes file names. No file system access.
#include <optional>
#include <string>
#include <string_view>

// The text after the last "." of a file name; none for "..", a name without a
// "." or whose only "." leads.
std::optional<std::string_view> file_extension(std::string_view name);

// The name without "." and extension (the whole name when it has none).
std::string_view file_stem(std::string_view name);

// The last component of a path, "/" and "\" both separating; "" when it ends in a separator.
std::string_view last_path_component(std::string_view path);

// Whether the file name of `path` ends in one of the eight audio extensions, in any case.
bool is_audio_file(std::string_view path);

// Letters, digits and "*-._" kept, a blank as %20, every other byte %XX.
std::string encode_url_segment(std::string_view text);

// The base a stored copy of `name` gets: forbidden characters as "_", trimmed,
// at most 100 characters, "bai-hat" when nothing is left.
std::string stored_file_base(std::string_view name);

// Candidate `index` (0 first): "base.ext", then "base (2).ext", "base (3).ext"…
std::string stored_file_candidate(const std::string& base, const std::string& extension, unsigned index);

// Titles and messages from a child process, with control characters made blanks.
std::string printable_text(std::string_view text);
