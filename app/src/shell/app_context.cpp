/*
 * Holds the base content policy and derives from it the header for one page. page_policy works on
 * a copy of the context's policy, widens its script-src with hashes and, for the overlay, its
 * frame-ancestors, so the stored policy stays the same for the next page.
 */
#include "shell/app_context.hpp"

namespace {

constexpr std::string_view base_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset: http://asset.localhost http://127.0.0.1:* http://localhost:* https:; "
    "media-src 'self' data: blob: asset: http://asset.localhost http://127.0.0.1:* http://localhost:* https:; "
    "frame-src 'self' http://127.0.0.1:* http://localhost:*; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* "
    "ws://localhost:* https:; object-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'none'";

// Leaves the text as it is when from is not found, so the search strings in page_policy must match
// base_policy letter for letter.
void replace_once(std::string& text, std::string_view from, std::string_view to)
{
    if (auto at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), to);
}

}

AppContext build_app_context(EmbeddedFrontEnd front_end)
{
    return AppContext { front_end, std::string(base_policy) };
}

std::string page_policy(const AppContext& context, std::string_view page_key)
{
    std::string policy = context.policy;
    std::string scripts = "script-src 'self'";
    for (auto hash : context.front_end.script_hashes)
        scripts.append(" ").append(hash);
    for (const auto& page : context.front_end.page_hashes)
        if (page.page == page_key)
            for (auto hash : page.hashes)
                scripts.append(" ").append(hash);
    // With a global hash A and a page hash B the directive becomes "script-src 'self' A B".
    replace_once(policy, "script-src 'self'", scripts);
    if (page_key == "/overlay.html")
        replace_once(policy, "frame-ancestors 'none'", "frame-ancestors 'self'");
    return policy;
}

bool is_front_end_address(std::string_view address)
{
    return address.starts_with(front_end_prefix);
}
