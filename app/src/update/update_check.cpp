/*
 * Asks the update server for its latest version and turns the reply into JSON for the page.
 * check_update sends one request, lets read_update_reply filter the body, stores the outcome in
 * the settings and answers with an object whose `ok` tells success from refusal. run_update_watch
 * runs the same check after a start, once it has told how the last update ended. The settings are
 * the shared state: a contact saved by one check is carried by later answers, failed ones
 * included.
 */
#include "update/update_check.hpp"

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/pause.hpp"
#include "settings/settings.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_host.hpp"
#include "update/https_get.hpp"
#include "update/package_signature.hpp"
#include "update/update_settings.hpp"
#include "update/version.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto check_limit = 10'000ms;
// A version reply is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t reply_limit = 1024 * 1024;
// Each of the watch's two pauses; FW_UPDATE_WATCH_MS sets another length.
constexpr auto watch_pause = 3s;

bool starts_with_https(std::string_view url)
{
    if (url.size() < 8)
        return false;
    std::string head(url.substr(0, 8));
    for (char& c : head)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return head == "https://";
}

void store_setting(const std::string& key, Json value)
{
    settings_load();
    // The lambda moves `value` out, so it is good for one run; a second would store a moved-from
    // value.
    settings_update([&](Json& settings) { settings[key] = std::move(value); });
    mark_settings_dirty();
}

Json check_refusal(std::string_view current, std::string error)
{
    Json result = Json::object();
    result["ok"] = false;
    result["current"] = std::string(current);
    result["error"] = std::move(error);
    result["contact"] = settings_get("contact");
    return result;
}

// Replies that cannot be used come through here as well as failed connections; only the cause in
// brackets tells them apart.
Json failure(std::string_view current, std::string_view cause)
{
    return check_refusal(current, fmt::format("Không kết nối được server cập nhật ({}).", cause));
}

}

std::expected<UpdateOffer, std::string> read_update_reply(std::string_view body, std::string_view current)
{
    // With exceptions switched off, text that is not JSON gives a discarded value instead of a
    // throw.
    Json reply = Json::parse(body, nullptr, false);
    if (reply.is_discarded())
        return std::unexpected(std::string("trả lời không phải JSON"));
    // is_object has to come first, since indexing an array or a string by key throws. `ok` must be
    // the boolean true; 1 or "true" is refused.
    if (!reply.is_object() || !reply.contains("ok") || reply["ok"] != Json(true))
        return std::unexpected(std::string("server trả lỗi"));
    UpdateOffer offer;
    offer.contact = reply.contains("contact") ? reply["contact"] : Json(nullptr);
    // A malformed version does not refuse the reply: `latest` stays empty and `newer` false.
    if (reply.contains("version") && reply["version"].is_string() && is_version_text(reply["version"].get<std::string>()))
        offer.latest = reply["version"].get<std::string>();
    if (reply.contains("url") && reply["url"].is_string() && starts_with_https(reply["url"].get<std::string>()))
        offer.url = reply["url"].get<std::string>();
    // With latest 2.5 and current 2.4.29 the second parts decide, 5 against 4, so `newer` is true.
    // The address plays no part, so `newer` can go together with an empty `url`.
    offer.newer = !offer.latest.empty() && is_newer_version(offer.latest, current);
    offer.notes = reply.contains("notes") ? reply["notes"] : Json(nullptr);
    offer.date = reply.contains("date") ? reply["date"] : Json(nullptr);
    return offer;
}

boost::asio::awaitable<Json> check_update()
{
    std::string current(app_version);
    // A build without the signer's key can install nothing: it says so rather than offer a version.
    if (!is_public_key_text(update_public_key_hex()))
        co_return check_refusal(current, std::string(no_key_text));
    HttpsRequest request;
    request.url = fmt::format("{}?v={}", update_info_address(), current);
    request.limit = check_limit;
    request.max_body = reply_limit;
    request.too_large_text = "trả lời quá lớn";
    // Named first: g++ 12 destroys a non-trivial temporary of a co_await expression twice.
    auto ask = [request] { return https_get(request); };
    auto response = co_await run_blocking(std::move(ask));
    if (!response)
        co_return failure(current, response.error());
    auto offer = read_update_reply(response->body, current);
    if (!offer)
        co_return failure(current, offer.error());

    // A reply without a contact leaves the stored one in place, and the result below then carries
    // that one.
    if (!offer->contact.is_null())
        store_setting("contact", offer->contact);
    std::int64_t at = now_ms();
    Json last = Json::object();
    last["latest"] = offer->latest;
    last["newer"] = offer->newer;
    // Stored with whatever JSON type the server sent, unlike in the result below, so a reader of
    // "updLast" has to check for text itself.
    last["notes"] = offer->notes;
    last["url"] = offer->url;
    last["date"] = offer->date;
    last["at"] = at;
    store_setting("updLast", std::move(last));

    Json result = Json::object();
    result["ok"] = true;
    result["current"] = current;
    result["latest"] = offer->latest;
    result["newer"] = offer->newer;
    // Text only: the page shows it as text, never as markup.
    result["notes"] = offer->notes.is_string() ? offer->notes : Json("");
    result["url"] = offer->url;
    result["date"] = offer->date;
    result["contact"] = settings_get("contact");
    result["at"] = at;
    co_return result;
}

boost::asio::awaitable<void> run_update_watch(App*, bool updated, bool update_failed)
{
    auto pause = environment::update_watch_pause();
    co_await pause_for(pause);
    // If both flags are set, `updated` wins and no failure is told.
    if (updated) {
        Json done = Json::object();
        done["ok"] = true;
        done["version"] = std::string(app_version);
        emit_to_main_page("upd:done", done.dump());
    } else if (update_failed) {
        Json done = Json::object();
        done["ok"] = false;
        // dump() throws on a string that is not valid UTF-8, and a path may hold other bytes.
        done["log"] = valid_utf8(update_log_path().string());
        emit_to_main_page("upd:done", done.dump());
    }
    co_await pause_for(pause);
    Json result = co_await check_update();
    // A refused check has no `newer`, so the default keeps the watch silent about it. value()
    // throws on anything but an object, hence the test before it.
    if (result.is_object() && result.value("newer", Json(false)) == Json(true))
        emit_to_main_page("upd:found", result.dump());
}

fs::path update_work_dir()
{
    std::error_code ignored;
    fs::path temporary = fs::temp_directory_path(ignored);
    // With an error code passed in, a failed lookup gives an empty path instead of a throw. For
    // user id 1000 the fallback leads to /tmp/FernwickUpdate-1000.
    if (temporary.empty())
        temporary = "/tmp";
    // One folder per user: the shared temporary folder is open to everybody.
    return temporary / fmt::format("FernwickUpdate-{}", ::getuid());
}

fs::path update_log_path()
{
    return update_work_dir() / "update.log";
}
