#pragma once
// The self-updater: after the user agrees, downloads the offered package and its
// signature, checks both, unpacks the package, hands over to the update script
// and ends the program.
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// {ok:true} while the program ends for the update, {ok:false, cancelled:true},
// or {ok:false, error}.
boost::asio::awaitable<nlohmann::ordered_json> install_update(App* app);

// The package must be at least this long.
inline constexpr std::uint64_t smallest_package = 1'048'576;
