#pragma once
// Asking the update server whether a newer version exists: on request and once
// a few seconds after every start, when the outcome of an update is told too.
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What a server reply offers, once it has been accepted.
struct UpdateOffer {
    // null when the reply carries none.
    Json contact;
    // Empty when no valid version or https address was given.
    std::string latest;
    std::string url;
    bool newer = false;
    // Unchanged from the reply; null when missing.
    Json notes;
    Json date;
};

// The cause of a failed check when the body is not JSON or not an accepted reply.
std::expected<UpdateOffer, std::string> read_update_reply(std::string_view body, std::string_view current);

// {ok, current, latest, newer, notes, url, date, contact, at} or {ok:false, current, error, contact}.
boost::asio::awaitable<Json> check_update();

boost::asio::awaitable<void> run_update_watch(App* app, bool updated, bool update_failed);

// The per-user update work folder under the system's temporary folder; not created here.
fs::path update_work_dir();
fs::path update_log_path();
