// The line's music.* methods: settings, songs and folder of the line's shared store,
// and the state broadcast that changes of that store ask for.
#include "base/file_writer.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "commands/broadcast.hpp"
#include "commands/commands_wiring.hpp"
#include "commands/music_upload.hpp"
#include "game/line_music.hpp"
#include "lines/line_tables.hpp"
#include "music/add_links.hpp"
#include "music/music_state.hpp"
#include "music/store_edits.hpp"
#include "platform/process.hpp"
#include "script/encodings.hpp"
#include "script/line_wiring.hpp"

#include <fmt/format.h>

#include <cmath>

namespace {

// The line's store, or nothing after answering the one error every method shares.
constexpr std::string_view no_store_text = "Chưa mở game, hoặc game này có kho nhạc riêng";

// A null result means the error has already been sent, so the caller must return without answering
// again. The reply is taken by reference and stays the caller's to use on success.
std::shared_ptr<MusicStore> line_store(LineEngine& engine, RpcReply& reply)
{
    auto const& music = music_line_state(engine).line;
    if (!music || !music->store) {
        reply_err(reply, std::string(no_store_text));
        return nullptr;
    }
    return music->store;
}

// A pointer, so that an absent key differs from one sent as null or false: absent leaves the
// setting alone, the others change it. It points into params.
const Json* music_param(const Json& params, const char* key)
{
    if (!params.is_object())
        return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

// Brings a value into 0 to 100 and stores whole results as integers: 150 gives 100, -3 gives 0,
// 50.0 gives 50, and 33.5 stays a fraction.
Json percent_value(const Json& value)
{
    double x = json_to_f64(value);
    // Must come before the clamp, which would let NaN through because its comparisons with the
    // bounds are all false.
    if (std::isnan(x))
        x = 0;
    x = std::clamp(x, 0.0, 100.0);
    if (x == std::trunc(x) && std::abs(x) < 9e15)
        return static_cast<std::int64_t>(x);
    return x;
}

// Changes only the settings that the request names, then writes the whole settings object to its
// file.
void rpc_music_set(LineEngine& engine, Json& params, RpcReply reply)
{
    if (!line_store(engine, reply))
        return;
    auto& music = *music_line_state(engine).line;
    auto& settings = music.settings;
    if (auto on = music_param(params, "on"))
        settings["on"] = json_truthy(*on);
    for (auto key : { "vol", "ytVol", "duck" })
        if (auto value = music_param(params, key))
            settings[key] = percent_value(*value);
    if (auto shuffle = music_param(params, "shuffle"))
        settings["shuffle"] = json_truthy(*shuffle);
    auto saved = write_file_logged(music.settings_path, json_dump(settings));
    // Pushed before the write result is looked at: the new settings already hold in memory, so
    // clients must see them even when saving failed and the caller gets an error.
    push_line_state(engine);
    if (!saved)
        return reply_err(reply, fmt::format("Không lưu được cài đặt nhạc: {}", saved.error()));
    reply_ok(reply, rpc_music_state(engine));
}

// Adding links can take long, so it runs as a task and the caller is answered from a later job on
// the line.
void rpc_music_add(LineEngine& engine, Json& params, RpcReply reply)
{
    auto store = line_store(engine, reply);
    if (!store)
        return;
    auto text = param_text(params, "text");
    // The lambda captures nothing on purpose. Its parameters are moved into the coroutine's frame,
    // while captures would stay in the temporary lambda and be gone after the first suspension.
    // The shared pointer keeps the store alive even if the line drops it meanwhile.
    spawn_task([](CommandSender commands, std::shared_ptr<MusicStore> store, std::string text, RpcReply reply) -> asio::awaitable<void> {
        auto outcome = co_await music_add_links(std::move(store), std::move(text));
        post_line_job(commands, [outcome = std::move(outcome), reply = std::move(reply)](LineEngine& engine) mutable {
            if (!outcome) {
                reply_err(reply, outcome.error());
                return;
            }
            // The state is read after the wait, so it shows the line as it is now; the outcome's
            // own fields are merged into it.
            auto answer = rpc_music_state(engine);
            merge_json_object(answer, outcome->to_json());
            reply_ok(reply, std::move(answer));
        });
    }(engine.self, std::move(store), std::move(text), std::move(reply)));
}

// When there is no store, line_store has already sent the error.
void rpc_music_state_method(LineEngine& engine, Json&, RpcReply reply)
{
    if (line_store(engine, reply))
        reply_ok(reply, rpc_music_state(engine));
}

void rpc_music_order(LineEngine& engine, Json& params, RpcReply reply)
{
    auto store = line_store(engine, reply);
    if (!store)
        return;
    auto keys = music_param(params, "keys");
    // Missing keys, or keys that are no array, are handed on as an empty order, not refused.
    music_set_order(*store, keys && keys->is_array() ? json_values_to_texts(*keys) : std::vector<std::string> {});
    reply_ok(reply, rpc_music_state(engine));
}

void rpc_music_retry(LineEngine& engine, Json& params, RpcReply reply)
{
    auto store = line_store(engine, reply);
    if (!store)
        return;
    music_retry(*store, param_text(params, "key"));
    reply_ok(reply, rpc_music_state(engine));
}

// Takes the song as base64 text within the request, decodes it and shares the rest with the web
// server's upload route.
void rpc_music_upload(LineEngine& engine, Json& params, RpcReply reply)
{
    if (!line_store(engine, reply))
        return;
    auto data = param_text(params, "data");
    // Text that does not decode becomes zero bytes and goes on to upload_music_file like an empty
    // file.
    auto bytes = base64_decode(trim_unicode_space(data)).value_or(std::vector<std::uint8_t> {});
    // Swapping gives the memory back, which clear() need not do. A song of 60 MiB is 80 MiB of
    // base64, so this copy should not stay while the song is stored.
    std::string().swap(data);
    auto answer = upload_music_file(engine, param_text(params, "name"),
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (answer)
        reply_ok(reply, std::move(*answer));
    else
        reply_err(reply, std::move(answer.error()));
}

// Sets the song to the state given in "on" instead of flipping it; a request without "on" switches
// it off.
void rpc_music_toggle(LineEngine& engine, Json& params, RpcReply reply)
{
    auto store = line_store(engine, reply);
    if (!store)
        return;
    auto on = music_param(params, "on");
    music_toggle(*store, param_text(params, "key"), on && json_truthy(*on));
    reply_ok(reply, rpc_music_state(engine));
}

void rpc_music_remove(LineEngine& engine, Json& params, RpcReply reply)
{
    auto store = line_store(engine, reply);
    if (!store)
        return;
    // A refused removal answers with the store's own error text, and no state is sent.
    if (auto removed = music_remove(*store, param_text(params, "key")); !removed) {
        reply_err(reply, removed.error());
        return;
    }
    reply_ok(reply, rpc_music_state(engine));
}

void rpc_music_folder(LineEngine& engine, Json&, RpcReply reply)
{
    auto store = line_store(engine, reply);
    if (!store)
        return;
    // The folder goes to the file browser as one argument; no shell reads it. The answer
    // names the folder, so a file browser that would not start still leaves the user its path.
    (void)start_detached("xdg-open", { store->dir.string() });
    // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry.
    reply_ok(reply, Json { { "ok", true }, { "folder", to_valid_utf8(store->dir.string()) } });
}

// Several changes within the wait give one live.state.
void push_state_when_due(LineEngine& engine)
{
    auto& due = music_line_state(engine).state_push_due;
    // An unset time means that nothing waits to be sent. It is cleared before the push, so one due
    // time gives one broadcast.
    if (due && *due <= std::chrono::steady_clock::now()) {
        due.reset();
        push_line_state(engine);
    }
}

} // namespace

void add_music_methods(LineWiring& wiring)
{
    wiring.add_method("music.set", rpc_music_set);
    wiring.add_method("music.add", rpc_music_add);
    wiring.add_method("music.state", rpc_music_state_method);
    wiring.add_method("music.order", rpc_music_order);
    wiring.add_method("music.retry", rpc_music_retry);
    wiring.add_method("music.upload", rpc_music_upload);
    wiring.add_method("music.toggle", rpc_music_toggle);
    wiring.add_method("music.remove", rpc_music_remove);
    wiring.add_method("music.folder", rpc_music_folder);
    // The delayed state push runs from the line's tick, not from a timer of its own, so it goes
    // out at the first tick at or after the due time.
    wiring.add_tick_step(TickPhase::publish, "music", push_state_when_due);
}

// Called by the upload route as well as by music.upload, so it checks for the store itself. The
// checks run in order and the first failure is the answer.
RpcResult upload_music_file(LineEngine& engine, const std::string& name, std::string_view bytes)
{
    auto const& music = music_line_state(engine).line;
    if (!music || !music->store)
        return std::unexpected(std::string(no_store_text));
    // The limit itself is allowed: 62,914,560 bytes pass and one more is refused before the store
    // sees them.
    if (bytes.size() > largest_music_upload)
        return std::unexpected(std::string(music_upload_too_large_text));
    auto added = music_add_data(*music->store, name, bytes);
    if (!added)
        return std::unexpected(std::move(added.error()));
    auto answer = rpc_music_state(engine);
    answer["added"] = *added;
    return answer;
}
