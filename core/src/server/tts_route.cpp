#include "server/tts_route.hpp"

#include "base/text.hpp"
#include "server/access_guard.hpp"
#include "speech/speech_synthesis.hpp"

#include <algorithm>
#include <cmath>

namespace {

using Query = std::map<std::string, std::string, std::less<>>;

HttpAnswer refused(http::status status, std::optional<std::string_view> error = std::nullopt)
{
    Json body = Json::object();
    body["ok"] = false;
    if (error)
        body["error"] = std::string(*error);
    return json_answer(status, json_dump(body));
}

bool recently_spoken(const LineShared& shared, const std::string& text)
{
    std::lock_guard guard(shared.recent_speech.lock);
    auto const& texts = shared.recent_speech.value;
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A page of another site may load this address in an <img> or <audio> of the streamer's
// own browser, which sends no Origin; the browser does say where the request comes from.
bool from_another_site(const http::fields& headers)
{
    auto found = headers.find("sec-fetch-site");
    return found != headers.end() && found->value() == "cross-site";
}

std::int64_t request_prio(const Json& body, const Query& query)
{
    double value = 1;
    if (body.is_object() && body.contains("prio") && !body["prio"].is_null()) {
        if (!body["prio"].is_number())
            return 1;
        value = body["prio"].get<double>();
    } else if (auto found = query.find("prio"); found != query.end()) {
        if (trim_unicode_space(found->second).empty())
            return 1;
        value = json_to_f64(Json(found->second));
        if (!std::isfinite(value))
            return 1;
    }
    if (!std::isfinite(value))
        return 1;
    return static_cast<std::int64_t>(std::clamp(std::round(value), 0.0, 2.0));
}

std::string known_engine(const std::string& name)
{
    return name == "google" || name == "vieneu" || name == "omni" ? name : std::string();
}

bool fallback_forbidden(const Json& body)
{
    if (!body.is_object() || !body.contains("nofallback"))
        return false;
    auto const& value = body["nofallback"];
    if (value.is_boolean())
        return value.get<bool>();
    return value.is_number_integer() && value.get<std::int64_t>() == 1;
}

} // namespace

std::string tts_request_param(const Json& body, const Query& query, std::string_view name)
{
    if (body.is_object()) {
        if (auto found = body.find(std::string(name)); found != body.end()) {
            auto text = json_to_text(*found);
            if (!text.empty())
                return text;
        }
    }
    auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

asio::awaitable<HttpAnswer> handle_api_tts(LineRef line, const HttpRequest& request)
{
    auto const& headers = request.head.base();
    if (from_another_site(headers))
        co_return refused(http::status::forbidden);

    auto parsed = parse_json(request.body);
    Json body = parsed ? std::move(*parsed) : Json::object();
    auto query = parse_form_query(request.query);
    std::string text(trim_unicode_space(tts_request_param(body, query, "text")));

    bool remote = is_remote_request(request.peer.address(), headers);
    if (remote && !recently_spoken(*line->shared, text))
        co_return refused(http::status::forbidden);
    if (text.empty())
        co_return refused(http::status::bad_request, "Thiếu text");

    auto prio = request_prio(body, query);
    auto voice = tts_request_param(body, query, "voice");
    std::string requested;
    if (!remote && body.is_object() && body.contains("engine"))
        requested = known_engine(json_to_text(body["engine"]));

    Json settings = line->shared->settings_written.get();
    auto setting = [&](const char* key) { return settings.is_object() && settings.contains(key) ? settings[key] : Json(nullptr); };
    auto settings_engine = json_to_text(setting("ttsEngine"));
    if (settings_engine != "omni" && settings_engine != "vieneu")
        settings_engine = "google";
    auto settings_voice = json_to_text(setting("ttsVoice"));

    std::string engine = requested.empty() ? settings_engine : requested;
    bool allow_fallback = true;
    if (to_lower_unicode(voice) == "en") {
        engine = "google";
        voice = "en";
    } else if (!requested.empty()) {
        allow_fallback = !fallback_forbidden(body);
    } else {
        voice = settings_voice;
    }
    auto answer = co_await speak_to_cache_file(std::move(text), std::move(engine), std::move(voice), prio, allow_fallback);
    co_return json_answer(http::status::ok, json_dump(answer));
}
