#pragma once
// A song reaches a store folder whole or not at all. It is written under a temporary
// name of its own, made durable, and only then renamed to the name it is listed and
// served under: a crash in the middle leaves a temporary, never a short song. The
// temporary's name is not an audio name, so no scan lists it, and it carries a random
// part, so no address can guess it; the store's next opening removes what is left.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// "<path>: <the system's reason>", the text of a failed file operation.
std::string file_error_text(const std::filesystem::path& path, int code);

// ".dang-luu-" with 16 random letters and digits, then ".tmp".
bool is_staged_name(std::string_view name);

// A fresh name for a temporary in `folder`; nothing is created.
std::filesystem::path staged_path(const std::filesystem::path& folder);

// Fills the file open for writing at `fd`; its path is given for error texts.
using StagedFill = std::function<std::expected<void, std::string>(int fd, const std::filesystem::path& path)>;

// Writes a new file `folder`/`name` through a temporary that `fill` writes: never
// through a link and never over anything that is already there. On failure nothing
// is left behind and the text names the file and the system's reason.
std::expected<void, std::string> write_staged_file(const std::filesystem::path& folder, const std::string& name,
    const StagedFill& fill);

// Makes a file that was written elsewhere (a download's own folder) durable and
// renames it to `target`, replacing what is there. The folder is made durable too.
std::expected<void, std::string> publish_staged_file(const std::filesystem::path& written, const std::filesystem::path& target);

// Removes the temporaries that a process killed while writing left in `folder`.
void remove_staged_leftovers(const std::filesystem::path& folder);
