#pragma once
// What the program is, fixed at build time: identity, version, the policy its
// own pages are served under, and the embedded front-end.
#include "shell/assets.hpp"

#include <string>
#include <string_view>

inline constexpr std::string_view product_name = "Fernwick";
inline constexpr std::string_view app_version = "2.4.28";
inline constexpr std::string_view app_identifier = "vn.fernwick.desk";
// The origin the front-end is served from and the only one that gets the bridge.
inline constexpr std::string_view front_end_origin = "fw://app";
inline constexpr std::string_view front_end_prefix = "fw://app/";

struct AppContext {
    EmbeddedFrontEnd front_end;
    std::string policy;
};

AppContext build_app_context(EmbeddedFrontEnd front_end);
// The header policy for one HTML page: script-src with the global and the page's
// hashes; frame-ancestors admits the own origin only for the overlay page, which
// the main page frames.
std::string page_policy(const AppContext& context, std::string_view page_key);
bool is_front_end_address(std::string_view address);
