#pragma once
// Payloads of the live room may be gzip data; this inflates them with a bound.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What one inflated payload may grow to; a gzip bomb stops here.
inline constexpr std::size_t gunzip_limit = 32u * 1024 * 1024;

// Input of at least 3 bytes beginning 1F 8B 08 is inflated as one gzip member (bytes after
// the member are ignored); a damaged member, a trailer that does not match, or output beyond
// `limit` gives nothing. Any other input comes back as an unchanged copy.
std::optional<std::string> gunzip_if_needed(std::string_view bytes, std::size_t limit = gunzip_limit);

// The same without the copy: plain input comes back as the view it is, an inflated
// member as a view of `inflated`, which must outlive it.
std::optional<std::string_view> gunzip_view(std::string_view bytes, std::string& inflated, std::size_t limit = gunzip_limit);
