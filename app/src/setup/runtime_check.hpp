#pragma once
// The program needs WebKit's web process and its own bridge extension; the
// libraries themselves are package dependencies, checked by the loader.
#include <filesystem>
#include <vector>

// The missing pieces, none when everything is there.
std::vector<std::filesystem::path> missing_web_runtime_parts();
// Logs and shows what is missing; false when the program must end.
bool ensure_web_runtime();
