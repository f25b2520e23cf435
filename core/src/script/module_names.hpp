#pragma once
// How import specifiers become module names, and where each module's source
// comes from: the embedded layer, the line's in-memory game files, or a file.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "mem:<game folder>/<file>" (without query) -> source text. One per line thread;
// only the rules loader changes it.
using MemModuleTable = std::map<std::string, std::string, std::less<>>;

// The module name for `specifier` imported from the module named `base`, or the
// script-visible message "Error resolving module '…' from '…'".
std::expected<std::string, std::string> resolve_module_name(std::string_view base, std::string_view specifier);

// The source of the module `name`, or the message "Error loading module '…'".
std::expected<std::string, std::string> module_source(std::string_view name, const MemModuleTable& memory);

// The embedded source registered under exactly `name`, if any.
std::optional<std::string_view> embedded_module_source(std::string_view name);

// Every embedded module as (name, source), for the build to compile them beforehand.
std::vector<std::pair<std::string, std::string_view>> embedded_modules();
