/*
 * Answers a request for the speech of a text: it checks where the request comes from, settles
 * text, priority, engine and voice from the body, the query and the line's settings, then waits
 * for the synthesis. A request from another machine must name a text found in the line's recent
 * speech, and its choice of engine is ignored. Speech that preparation has already answered needs
 * no waiting place; other speech takes one, counted per line under a mutex, and holds it until the
 * answer is built.
 */
#include "server/tts_route.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "server/access_guard.hpp"
#include "speech/speech_synthesis.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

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

constexpr std::string_view speech_busy_text = "Giọng đọc đang bận, thử lại sau.";

// A request that waits for a synthesis holds its connection all the while; a slow
// engine would fill the line with them. FW_TTS_WAITING (default 32) of a line's
// requests may wait at once; the others are told at once that the engine is busy.
std::size_t waiting_limit()
{
    // Read at the first call and kept for the life of the process.
    static const auto limit = number_setting("FW_TTS_WAITING", 1, 100'000).value_or(32);
    return limit;
}

class WaitingCounts {
public:
    bool take(std::uint32_t line_id)
    {
        std::lock_guard guard(lock_);
        // A line's first request creates its entry here, starting at zero.
        auto& count = lines_[line_id];
        if (count >= waiting_limit())
            return false;
        ++count;
        return true;
    }
    void give_back(std::uint32_t line_id)
    {
        std::lock_guard guard(lock_);
        // The entry goes with its last place, so lines with nobody waiting do not pile up in the
        // map.
        if (auto found = lines_.find(line_id); found != lines_.end() && --found->second == 0)
            lines_.erase(found);
    }

private:
    std::mutex lock_;
    std::map<std::uint32_t, std::size_t> lines_;
};

WaitingCounts& waiting_counts()
{
    static WaitingCounts counts;
    return counts;
}

// One request's place among its line's waiting ones, until it is answered.
class WaitingTurn {
public:
    static std::optional<WaitingTurn> take(std::uint32_t line_id)
    {
        if (!waiting_counts().take(line_id))
            return std::nullopt;
        return WaitingTurn(line_id);
    }
    // A moved std::optional keeps its value, so the exchange empties the source by hand; otherwise
    // both destructors would give the same place back.
    WaitingTurn(WaitingTurn&& other) noexcept
        : line_id_(std::exchange(other.line_id_, std::nullopt))
    {
    }
    WaitingTurn& operator=(WaitingTurn&&) = delete;
    ~WaitingTurn()
    {
        if (line_id_)
            waiting_counts().give_back(*line_id_);
    }

private:
    explicit WaitingTurn(std::uint32_t line_id)
        : line_id_(line_id)
    {
    }
    std::optional<std::uint32_t> line_id_;
};

// The match is exact, byte for byte, against the text the handler has already trimmed.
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

// Gives a priority from 0 to 2, and 1 when it is missing or unusable. A body value wins over the
// query even when it is not a number, but null counts as absent. In the body, 1.6 gives 2, 7 gives
// 2 and -3 gives 0.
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
    // clamp lets NaN through, and casting that to an integer is undefined.
    if (!std::isfinite(value))
        return 1;
    return static_cast<std::int64_t>(std::clamp(std::round(value), 0.0, 2.0));
}

// An empty result counts as no engine asked for, so an unknown name leaves the choice to the
// settings.
std::string known_engine(const std::string& name)
{
    return name == "google" || name == "vieneu" || name == "omni" ? name : std::string();
}

// Only true or the integer 1 forbids the fallback; the string "1" and the number 1.0 do not.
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

// A body member whose text is empty does not hide the query parameter of the same name.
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
    // A body that does not parse counts as an empty object, so a request with only query
    // parameters works too.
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

    // Engine and voice are both read from this one value, so they belong to the same state of the
    // settings.
    Json settings = line->shared->settings_written.get();
    auto setting = [&](const char* key) { return settings.is_object() && settings.contains(key) ? settings[key] : Json(nullptr); };
    auto settings_engine = json_to_text(setting("ttsEngine"));
    if (settings_engine != "omni" && settings_engine != "vieneu")
        settings_engine = "google";
    auto settings_voice = json_to_text(setting("ttsVoice"));

    std::string engine = requested.empty() ? settings_engine : requested;
    bool allow_fallback = true;
    // The voice "en", in any letter case, overrides both the requested engine and the settings,
    // and leaves the fallback allowed.
    if (to_lower_unicode(voice) == "en") {
        engine = "google";
        voice = "en";
    } else if (!requested.empty()) {
        allow_fallback = !fallback_forbidden(body);
    } else {
        // Without a known engine in the request its voice is dropped as well: a body with only a
        // text and a voice is spoken with the settings' voice.
        voice = settings_voice;
    }
    auto speech = co_await prepare_speech(std::move(text), std::move(engine), std::move(voice), prio, allow_fallback);
    // The turn must stay a named local: its place is given back when the coroutine ends, also when
    // the synthesis throws.
    auto turn = speech.answer ? std::nullopt : WaitingTurn::take(line->id);
    if (!speech.answer && !turn)
        co_return refused(http::status::service_unavailable, speech_busy_text);
    auto answer = co_await synthesise_speech(std::move(speech));
    co_return json_answer(http::status::ok, json_dump(answer));
}
