#pragma once
#include <filesystem>
#include <string>

// Hands an http or https address to the desktop's default browser (xdg-open with
// the address as its one argument). Other schemes are refused.
bool open_in_system_browser(const std::string& address);

// Opens a local folder with the desktop's default handler (the file manager).
// Blocking for a moment: run it on the pool. False when nothing took it.
bool open_folder(const std::filesystem::path& folder);
// Shows a file in the file manager, selected where the file manager can do that,
// else opens its folder. Blocking like open_folder.
bool reveal_in_file_manager(const std::filesystem::path& file);
