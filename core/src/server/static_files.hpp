#pragma once
// Our static-file service, rooted at one folder: GET and HEAD, percent-decoded
// paths confined to the folder, index.html for folders, content types by
// extension, single byte ranges and conditional requests by modification time.
#include "server/http_types.hpp"

#include <filesystem>
#include <string_view>

struct StaticFileOptions {
    // After an exact miss, names match regardless of case (files of games made on Windows).
    bool any_case = false;
    // Every file served must really lie inside the folder that holds the root (a game's
    // folder around its public one), whatever links lead there, the root itself among them.
    // Without it, inside the root's own real place. (Kept trivial: the options are a
    // temporary in callers' co_await expressions, which g++ 12 may destroy twice.)
    bool within_parent = false;
};

// `below` is the request path under the service's mount point, as sent
// ("" or "/..."); the request gives the method, the headers and the full path
// for the folder redirect.
asio::awaitable<HttpAnswer> serve_static_files(std::filesystem::path root, const HttpRequest& request, std::string_view below,
    StaticFileOptions options = {});

// The media type of a file name by its extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view file_name);
