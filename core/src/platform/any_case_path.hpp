#pragma once
// File names as Windows matches them: games made there name their files in any case,
// and on Linux "App.JS" and "app.js" are two names.
#include <filesystem>
#include <optional>

// `relative` under `root`, component by component: an entry of exactly that name when
// there is one, else the single entry whose name differs only in case. Nothing when a
// component is missing or more than one entry matches it. The result is not checked
// for links that lead out of `root`: callers canonicalise and confine it.
std::optional<std::filesystem::path> find_any_case(const std::filesystem::path& root, const std::filesystem::path& relative);
