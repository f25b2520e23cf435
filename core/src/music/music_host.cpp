/*
 * Lets a game's script open and drive music stores that it knows only by number. Opening a store
 * enters it in the line's handle table, and later calls look it up there, with commands and their
 * answers passed as JSON text. Adding links runs as a task of its own; its outcome, like the
 * events of a store, returns as a job posted to the line, so the task never touches the engine
 * itself. The stop command erases a handle, after which calls on it get an error answer or a
 * rejection.
 */
#include "music/music_host.hpp"

#include "base/paths.hpp"
#include "base/task.hpp"
#include "lines/line_jobs.hpp"
#include "music/add_links.hpp"
#include "music/link_parser.hpp"
#include "music/music_state.hpp"
#include "music/music_wiring.hpp"
#include "music/open_store.hpp"
#include "music/store_edits.hpp"
#include "script/host_args.hpp"
#include "script/host_functions.hpp"
#include "script/line_wiring.hpp"
#include "script/script_calls.hpp"

#include <array>

namespace {

// A failed command still answers normally, with an object holding `__err`, so the caller has to
// look for that member.
Json failure(std::string text)
{
    return Json { { "__err", std::move(text) } };
}

std::string option_text(const Json& options, const char* key)
{
    if (!options.is_object())
        return "";
    auto found = options.find(key);
    return found == options.end() ? std::string() : json_to_text(*found);
}

// An index past the end reads as null, so trailing arguments may be left out: with one argument
// given, index 1 yields null.
Json argument_at(const Json& arguments, std::size_t index)
{
    return index < arguments.size() ? arguments[index] : Json(nullptr);
}

// Anything but an array gives an empty list, and elements that are not text are converted rather
// than refused.
std::vector<std::string> texts_of(const Json& value)
{
    std::vector<std::string> out;
    if (value.is_array())
        for (auto const& element : value)
            out.push_back(json_to_text(element));
    return out;
}

// Store events go to the script's Music object through __host.musicEvent, on the line thread.
MusicSink script_store_sink(CommandSender commands, std::uint64_t handle)
{
    // The job may run after `event` is gone, so its texts are copied first. A log of level "bad"
    // from store 3 arrives as (3, "log", "bad", text); a change carries two empty texts.
    return [commands = std::move(commands), handle](const MusicEvent& event) {
        bool change = event.kind == MusicEvent::Kind::change;
        std::string kind = change ? "change" : "log";
        std::string first = change ? "" : event.level;
        std::string second = change ? "" : event.text;
        post_line_job(commands, [handle, kind, first, second](LineEngine& engine) {
            std::array<jsrt::CallArg, 4> args { static_cast<double>(handle), kind, first, second };
            // A listener of the game that throws loses only its own event; the streamer learns of it.
            if (auto delivered = call_host(engine, "musicEvent", args); !delivered)
                line_log(engine, "warn", "[Nhạc] Game xử lý sự kiện kho nhạc bị lỗi: " + delivered.error());
        });
    };
}

jsrt::HostResult host_music_new(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "musicNew", 1);
    auto text = in.text(0);
    if (in.failed())
        return in.error();
    // Options that cannot be parsed count as none given, not as an error.
    auto options = parse_json(text).value_or(Json());
    // Relative folders of a script hang off the installation, never the working folder.
    auto const& base = core_paths().base;
    MusicStoreOptions store_options { resolve_store_path(base, option_text(options, "dir")),
        option_text(options, "urlBase"), resolve_store_path(base, option_text(options, "planFile")),
        resolve_store_path(base, option_text(options, "binDir")), music_settings(engine) };
    auto& music = music_line_state(engine);
    // Drawn before the store is opened because the sink needs it. The first handle is 1, and a
    // stopped store's number is not reused, so a late event cannot be mistaken for one of a newer
    // store.
    auto handle = ++music.handle_seq;
    music.handles[handle] = music_open_store(store_options, script_store_sink(engine.self, handle));
    return static_cast<double>(handle);
}

jsrt::HostResult host_music_call(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "musicCall", 3);
    auto handle = in.id(0);
    auto name = in.text(1);
    auto arguments = in.text(2);
    if (in.failed())
        return in.error();
    return run_music_call(engine, handle, name, arguments);
}

jsrt::HostResult host_music_add_data(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "musicAddData", 3);
    auto handle = in.id(0);
    auto name = in.text(1);
    auto bytes = in.bytes(2);
    if (in.failed())
        return in.error();
    auto& handles = music_line_state(engine).handles;
    auto found = handles.find(handle);
    // Absent bytes get the same answer as a closed store; the test also guards the dereference
    // below.
    if (found == handles.end() || !bytes)
        return json_dump(failure("Kho nhạc đã đóng"));
    auto store = found->second;
    auto added = music_add_data(*store, name,
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return added ? json_dump(Json(*added)) : json_dump(failure(added.error()));
}

// The parameters are values because the coroutine outlives host_music_add, whose locals would
// dangle. Holding the store by shared pointer keeps it alive across the wait even if a stop erases
// its handle meanwhile.
asio::awaitable<void> music_add_task(CommandSender commands, std::shared_ptr<MusicStore> store, std::string text, double id)
{
    std::expected<AddLinksResult, std::string> outcome = std::unexpected(std::string("Kho nhạc đã đóng"));
    if (store)
        outcome = co_await music_add_links(store, std::move(text));
    post_line_job(commands, [outcome = std::move(outcome), id](LineEngine& engine) {
        // Settling only queues the script's handlers; it fails only when the game's
        // machine is gone, and then nobody waits for the answer any more.
        if (outcome)
            (void)call_host_resolve_or_reject(engine, "resolve", id, json_dump(outcome->to_json()));
        else
            (void)call_host_resolve_or_reject(engine, "reject", id, outcome.error());
    });
}

// Returns at once; the answer comes later through `id`, which music_add_task uses to resolve or
// reject the script's request.
jsrt::HostResult host_music_add(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "musicAdd", 3);
    auto handle = in.id(0);
    auto text = in.text(1);
    auto id = in.id(2);
    if (in.failed())
        return in.error();
    // Stays empty for an unknown handle. The task then rejects the request, so a closed store is
    // reported the same way as a failed addition.
    std::shared_ptr<MusicStore> store;
    auto& handles = music_line_state(engine).handles;
    if (auto found = handles.find(handle); found != handles.end())
        store = found->second;
    spawn_task(music_add_task(engine.self, std::move(store), std::move(text), static_cast<double>(id)));
    return jsrt::Undefined {};
}

} // namespace

void add_music_host_functions(LineWiring& wiring)
{
    wiring.add_host_function("musicNew", host_music_new);
    wiring.add_host_function("musicCall", host_music_call);
    wiring.add_host_function("musicAddData", host_music_add_data);
    wiring.add_host_function("musicAdd", host_music_add);
}

std::string run_music_call(LineEngine& engine, std::uint64_t handle, const std::string& name, const std::string& arguments_text)
{
    auto parsed = parse_json(arguments_text);
    // Text that is not a JSON array counts as an empty list, so the command runs with null
    // arguments instead of failing.
    Json arguments = parsed && parsed->is_array() ? std::move(*parsed) : Json::array();
    // Comes before the lookup because it needs no store: it works even with a stopped or unknown
    // handle.
    if (name == "parseLinks")
        return json_dump(parsed_links_json(music_parse_links(json_to_text(argument_at(arguments, 0)), youtube_hosts(music_settings(engine)))));
    auto& handles = music_line_state(engine).handles;
    auto found = handles.find(handle);
    if (found == handles.end())
        return json_dump(failure("Kho nhạc đã đóng"));
    auto store = found->second;
    auto key = [&] { return json_to_text(argument_at(arguments, 0)); };
    // Stays null for commands that have nothing to report, so they answer with the JSON text null.
    Json result = nullptr;
    if (name == "scan") {
        result = music_scan(*store);
    } else if (name == "keys") {
        result = music_keys(*store);
    } else if (name == "stop") {
        // Stopped first, then forgotten: a task still holding the store finds it marked as
        // stopped, and later calls with this number find nothing. The local `store` keeps it alive
        // until this call ends.
        music_stop(*store);
        handles.erase(handle);
    } else if (name == "state") {
        result = music_state(*store);
    } else if (name == "retry") {
        music_retry(*store, key());
    } else if (name == "toggle") {
        music_toggle(*store, key(), json_truthy(argument_at(arguments, 1)));
    } else if (name == "remove") {
        if (auto removed = music_remove(*store, key()); !removed)
            result = failure(removed.error());
    } else if (name == "entries") {
        result = music_entries(*store);
    } else if (name == "playable") {
        result = music_playable(*store);
    } else if (name == "setOrder") {
        music_set_order(*store, texts_of(argument_at(arguments, 0)));
    } else if (name == "addFiles") {
        result = music_add_files(*store, texts_of(argument_at(arguments, 0)));
    } else {
        result = failure("Kho nhạc không có lệnh " + name);
    }
    return json_dump(result);
}
