/*
 * Answers the front-end's speech calls by passing them on to one of two engines. Cloning and
 * deleting share `clone` and `remove`, which take the engine's call function and its status
 * function as arguments, so the exported channels differ only in what they hand in. Both read the
 * status after the engine has answered and attach it to the reply, whether the call worked or not.
 */
#include "ipc/speech_channels.hpp"

#include "speech/installers.hpp"
#include "speech/speech_servers.hpp"

namespace {

using ServerCall = boost::asio::awaitable<std::expected<Json, std::string>> (*)(std::string, Json, int);

// An argument that is no object, a missing field and a field that is no string all give an empty
// string, so the engine gets the key in every case.
std::string field_text(const Json& argument, const char* key)
{
    if (!argument.is_object())
        return {};
    auto found = argument.find(key);
    return found != argument.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// With `with_id`, a success without an id still carries `id` as null; a failure carries `error`
// and no `id`.
Json voice_reply(const std::expected<Json, std::string>& outcome, bool with_id, Json status)
{
    Json reply = Json::object();
    if (outcome) {
        reply["ok"] = true;
        if (with_id)
            reply["id"] = outcome->is_object() && outcome->contains("id") ? (*outcome)["id"] : Json(nullptr);
    } else {
        reply["ok"] = false;
        reply["error"] = outcome.error();
    }
    reply["status"] = std::move(status);
    return reply;
}

boost::asio::awaitable<ChannelResult> clone(ChannelCall& call, ServerCall server, bool with_text, Json (*status)())
{
    const Json& argument = arg(call.args, 0);
    Json body = Json::object();
    body["name"] = field_text(argument, "name");
    if (with_text)
        body["text"] = field_text(argument, "text");
    // The field changes its name on the way, from `audio` to `audio_b64`; its text is passed as it
    // came.
    body["audio_b64"] = field_text(argument, "audio");
    auto outcome = co_await server("/clone", std::move(body), 180);
    co_return voice_reply(outcome, true, status());
}

boost::asio::awaitable<ChannelResult> remove(ChannelCall& call, ServerCall server, Json (*status)())
{
    // The double braces make an object with one key; a single pair would make the array ["id",
    // ...].
    Json body = { { "id", arg_text(call.args, 0) } };
    auto outcome = co_await server("/voice/delete", std::move(body), 20);
    co_return voice_reply(outcome, false, status());
}

}

boost::asio::awaitable<ChannelResult> tts_status_channel(ChannelCall&)
{
    co_return tts_status();
}

boost::asio::awaitable<ChannelResult> tts_start_channel(ChannelCall&)
{
    // How the start went is in the status answered.
    (void)co_await start_vieneu_server();
    co_return tts_status();
}

boost::asio::awaitable<ChannelResult> tts_omni_start_channel(ChannelCall&)
{
    // How the start went is in the status answered.
    (void)co_await start_omni_server();
    co_return tts_status();
}

// Not a coroutine itself: it hands on the awaitable of `clone`, which keeps `call` by reference,
// so `call` must outlive it.
boost::asio::awaitable<ChannelResult> tts_vn_clone_channel(ChannelCall& call)
{
    return clone(call, vieneu_call, false, tts_status);
}

boost::asio::awaitable<ChannelResult> tts_vn_delete_channel(ChannelCall& call)
{
    return remove(call, vieneu_call, tts_status);
}

// Unlike the other engine's clone, this one sends `text` too and answers with omni_status.
boost::asio::awaitable<ChannelResult> tts_omni_clone_channel(ChannelCall& call)
{
    return clone(call, omni_call, true, omni_status);
}

boost::asio::awaitable<ChannelResult> tts_omni_delete_channel(ChannelCall& call)
{
    return remove(call, omni_call, omni_status);
}

// Answers with the installer's own result, while the OmniVoice channel below answers with
// tts_status.
boost::asio::awaitable<ChannelResult> tts_install_channel(ChannelCall&)
{
    co_return begin_vieneu_install();
}

boost::asio::awaitable<ChannelResult> tts_omni_install_channel(ChannelCall&)
{
    // Its answer is OmniVoice's part of the whole status answered here.
    (void)begin_omni_install();
    co_return tts_status();
}
