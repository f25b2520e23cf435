#include "commands/speech_jobs.hpp"

#include "commands/broadcast.hpp"
#include "commands/commands_wiring.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_tables.hpp"
#include "script/host_args.hpp"
#include "script/host_functions.hpp"
#include "script/line_wiring.hpp"
#include "script/script_calls.hpp"
#include "speech/recent_speech.hpp"
#include "speech/speech_synthesis.hpp"

namespace {

Json member_or_null(const Json& object, const char* key)
{
    return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

void settle_say(LineEngine& engine, std::uint64_t request_id, const Json& answer)
{
    // A script that can no longer take the answer (its game has gone) leaves nothing behind.
    (void)call_host_resolve_or_reject(engine, "resolve", static_cast<double>(request_id), json_dump(answer));
}

asio::awaitable<void> say_speech_task(CommandSender line, std::string engine_name, std::string text, std::string voice,
    std::int64_t prio, std::uint64_t request_id)
{
    auto answer = co_await speak_to_cache_file(text, std::move(engine_name), std::move(voice), prio, true);
    // A line that has closed meanwhile took its script, which waited for this, along.
    (void)post_line_job(line, [text = std::move(text), answer = std::move(answer), request_id](LineEngine& engine) {
        job_say_done(engine, text, answer, request_id);
    });
}

asio::awaitable<void> speak_request_task(CommandSender line, std::string text, std::string engine_name, std::string voice, RpcReply reply)
{
    auto answer = co_await speak_to_cache_file(text, std::move(engine_name), std::move(voice), 1, true);
    // A line that has closed meanwhile has nobody to announce it to; the caller has its answer.
    (void)post_line_job(line, [text = std::move(text), answer](LineEngine& engine) { job_tts_play(engine, text, answer); });
    reply_ok(reply, std::move(answer));
}

jsrt::HostResult host_say(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "say", 3);
    auto text = in.text(0);
    auto prio = in.count(1);
    auto request_id = in.id(2);
    if (in.failed())
        return in.error();
    if (!json_truthy(core_setting(engine, "ttsEnabled"))) {
        // Answered on a later turn of the loop, never inside the script's own call; a line
        // that closes first takes the waiting script along.
        (void)post_line_job(engine.self, [request_id](LineEngine& line) { job_say_off(line, request_id); });
        return jsrt::Undefined {};
    }
    spawn_task(say_speech_task(engine.self, core_setting_text(engine, "ttsEngine"), std::move(text), core_setting_text(engine, "ttsVoice"),
        prio, request_id));
    return jsrt::Undefined {};
}

// A test text is read even while reading aloud is off; the line is free meanwhile.
void rpc_core_speak(LineEngine& engine, Json& params, RpcReply reply)
{
    auto text = param_text(params, "text");
    std::string engine_name, voice;
    if (json_truthy(member_or_null(params, "engine"))) {
        engine_name = param_text(params, "engine");
        voice = param_text(params, "voice");
    } else {
        engine_name = core_setting_text(engine, "ttsEngine");
        voice = json_truthy(member_or_null(params, "voice")) ? param_text(params, "voice") : core_setting_text(engine, "ttsVoice");
    }
    spawn_task(speak_request_task(engine.self, std::move(text), std::move(engine_name), std::move(voice), std::move(reply)));
}

} // namespace

void add_speech_jobs(LineWiring& wiring)
{
    wiring.add_host_function("say", host_say);
    wiring.add_method("core.speak", rpc_core_speak);
}

void announce_speech(LineEngine& engine, const std::string& text, const Json& answer)
{
    if (member_or_null(answer, "ok") != Json(true))
        return;
    remember_speech_text(*engine.shared, text);
    Json params = Json::object();
    params["text"] = text;
    params["voice"] = member_or_null(answer, "voice");
    params["url"] = member_or_null(answer, "url");
    broadcast_to_clients(*engine.shared, "tts.play", params);
}

void job_tts_play(LineEngine& engine, const std::string& text, const Json& answer)
{
    announce_speech(engine, text, answer);
}

void job_say_done(LineEngine& engine, const std::string& text, const Json& answer, std::uint64_t request_id)
{
    announce_speech(engine, text, answer);
    settle_say(engine, request_id, answer);
}

void job_say_off(LineEngine& engine, std::uint64_t request_id)
{
    settle_say(engine, request_id, Json { { "ok", false }, { "error", "Giọng đọc đang tắt" } });
}
