// The runtime's side of a line: making it, its relay, its loop's wiring and faults.
#include "commands/emission.hpp"
#include "commands/line_status.hpp"
#include "commands/snapshot.hpp"
#include "game/game_state.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "lines/line_tables.hpp"
#include "live/session.hpp"
#include "runtime/core_settings.hpp"
#include "runtime/line_start.hpp"
#include "runtime/startup.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>

using namespace std::chrono_literals;

namespace {

// Runtime test lines use ids from 120 up, apart from every other suite's lines.
LineRef make_runtime_line(std::uint32_t id)
{
    return create_line(id, static_cast<std::uint16_t>(40000 + id)).value();
}

// Blocks the test's own thread until stop_lines is done, with 3000 ms handed to it as its time.
// Tests call it last, after their reads of line->shared.
void stop_runtime_line(const LineRef& line)
{
    run_sync(stop_lines({ line }, 3000ms));
}

// Takes the place of start_named_thread in create_line. It drops the thread's body without running
// it and returns a fixed text, so the failure path can be tested without using up the machine's
// threads.
std::expected<void, std::string> refuse_thread(const std::string&, std::size_t, std::function<void()>)
{
    return std::unexpected(std::string("Resource temporarily unavailable"));
}

// The expected log text below spells out 122, so the two must be changed together.
constexpr std::uint32_t faulty_tick_line = 122;

// The core's wiring with one more tick step, last, that faults.
std::shared_ptr<const LineWiring> wiring_with_faulty_tick()
{
    // The step is added while the wiring is still a local value; once moved into a shared_ptr to
    // const it can take no more steps.
    auto wiring = build_line_wiring();
    wiring.add_tick_step(TickPhase::publish, "test", [](LineEngine&) { throw std::runtime_error("nhịp hỏng"); });
    return std::make_shared<const LineWiring>(std::move(wiring));
}

} // namespace

TEST(LineCreation, AThreadThatCannotStartFailsItsLineOnly)
{
    // The port 40120 follows the same rule as make_runtime_line, which can't be used here because
    // it has no way to pass another thread starter.
    auto failed = create_line(120, 40120, refuse_thread);
    ASSERT_FALSE(failed);
    // The error is a fixed opening followed by the starter's own words, so refuse_thread's text
    // has to come through unchanged.
    EXPECT_EQ(failed.error(), "không tạo được luồng line: Resource temporarily unavailable");

    auto line = make_runtime_line(121);
    // An answer from inside a job proves more than a successful create_line: the thread of this
    // second line is running and handles messages after the first line failed.
    EXPECT_EQ(run_sync(ask_line(*line, [](LineEngine& engine) { return engine.id; })), 121u);
    stop_runtime_line(line);
}

TEST(LineCreation, ALineRunsWithTheSettingsItIsGivenWhateverTheEnvironmentSays)
{
    ::setenv("FW_SCRIPT_CALL_LIMIT_MS", "4321", 1);
    ::setenv("FW_LIVE_CHECKS_MS", "4321", 1);
    ::setenv("FW_TIKTOK_SITE", "http://127.0.0.1:9", 1);
    ::setenv("FW_YTDLP_RELEASE_BASE", "http://127.0.0.1:9", 1);
    // The variables are set before the line is made and stay set until its settings have been read
    // back, so a value taken from the environment at either moment would show up in the checks.
    LineSettings given;
    // Apart from the environment's and from the default; the machine's boot counts against
    // it too, and a short one cut that boot off under the sanitizers on a loaded machine.
    given.script.call_limit = 20s;
    // These three also differ from the values put in the environment, so each check can tell the
    // two sources apart.
    given.live.checks_interval = 75ms;
    given.webcast.site = "http://127.0.0.1:7";
    given.music.release_base = "http://127.0.0.1:8";
    // The usual thread starter is named here only because the settings come after it in the
    // parameter list.
    auto line = create_line(124, 40124, start_named_thread, given).value();
    // The settings are read in a job on the line and come back as a tuple of values, so nothing in
    // the result refers to the engine afterwards.
    auto seen = run_sync(ask_line(*line, [](LineEngine& engine) {
        return std::tuple { script_settings(engine).call_limit, live_settings(engine).checks_interval, webcast_settings(engine).site,
            music_settings(engine).release_base };
    }));
    ::unsetenv("FW_SCRIPT_CALL_LIMIT_MS");
    ::unsetenv("FW_LIVE_CHECKS_MS");
    ::unsetenv("FW_TIKTOK_SITE");
    ::unsetenv("FW_YTDLP_RELEASE_BASE");
    // The variables are already unset at this point. An ASSERT leaves the test when it fails, and
    // unsetting them later could leak them into the next test.
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::get<0>(*seen), 20s);
    EXPECT_EQ(std::get<1>(*seen), 75ms);
    EXPECT_EQ(std::get<2>(*seen), "http://127.0.0.1:7");
    EXPECT_EQ(std::get<3>(*seen), "http://127.0.0.1:8");
    stop_runtime_line(line);
}

TEST(CoreSettings, AreReadFromTheEnvironmentWhenAskedFor)
{
    ::setenv("FW_SCRIPT_CALL_LIMIT_MS", "4321", 1);
    ::setenv("FW_LIVE_WATCHDOG_MS", "99", 1);
    ::setenv("FW_TTS_ENGINE_TURNS", "7", 1);
    // The variables can be removed right after this call, since the returned structure holds the
    // values. The two _MS texts become milliseconds, so "4321" reads as 4321ms, while "7" becomes
    // the plain count 7.
    auto read = read_core_settings();
    ::unsetenv("FW_SCRIPT_CALL_LIMIT_MS");
    ::unsetenv("FW_LIVE_WATCHDOG_MS");
    ::unsetenv("FW_TTS_ENGINE_TURNS");
    EXPECT_EQ(read.lines.script.call_limit, 4321ms);
    EXPECT_EQ(read.lines.live.watchdog_silence, 99ms);
    EXPECT_EQ(read.speech.engine_turns, 7u);
}

TEST(LineRelay, HoldsEventsBackWhileTheLineIsBehind)
{
    // No line reads this channel. The test plays the line's part and takes messages out by hand,
    // which lets it fix the queue's length.
    auto commands = std::make_shared<CommandChannel>();
    // Room for 16 events lets try_send succeed even if the relay isn't receiving yet.
    auto events = std::make_shared<EventChannel>(core_runtime().get_executor(), 16);
    for (int i = 0; i < 5; ++i)
        post_line_job(commands, [](LineEngine&) {});
    // With a limit of 4 and five jobs queued the relay has to wait. The future lets the test see
    // the coroutine end.
    auto relay = asio::co_spawn(core_runtime(), forward_line_events(commands, events, 4), asio::use_future);
    ASSERT_TRUE(events->try_send(boost::system::error_code {}, LiveEvent::bare(LiveEvent::Kind::LiveEnded)));
    // Only a moment in which nothing moves can show that the relay waits.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(commands->size(), 5u) << "the event waited while five messages were queued";

    // A deadline of now takes a message that is already queued and does not wait for one. Two of
    // five go, leaving three, and the event then makes four. The count is also four if the relay
    // moves as soon as the queue is down to 4.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(commands->receive_until(std::chrono::steady_clock::now()));
    // Polls every 5 ms for at most 5 s, because the relay runs on another thread and wakes in its
    // own time.
    for (auto until = std::chrono::steady_clock::now() + 5s; commands->size() < 4 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(commands->size(), 4u) << "the event went on once the line caught up";
    std::optional<LineMessage> last;
    // Empties the queue and keeps the last message. The event went in behind the jobs, so it must
    // come out after them.
    while (auto message = commands->receive_until(std::chrono::steady_clock::now()))
        last = std::move(message);
    ASSERT_TRUE(last);
    // get_if gives null for another kind of message, such as a job, and the check below stops the
    // test before the pointer is used.
    auto* event = std::get_if<LineMessage::Event>(&last->kind);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event.kind, LiveEvent::Kind::LiveEnded);

    events->close();
    // The bounded wait turns a relay that never ends into a failed check instead of a hung test.
    EXPECT_EQ(relay.wait_for(5s), std::future_status::ready) << "the relay ends with its event channel";
}

TEST(LineLoop, AFaultyTickStepIsLoggedWithItsTextAndTheLineGoesOn)
{
    // The settings are passed explicitly because the wiring is the parameter after them.
    auto line = create_line(faulty_tick_line, 40000 + faulty_tick_line, start_named_thread, read_line_settings(), wiring_with_faulty_tick()).value();
    ::testing::internal::CaptureStderr();
    // Each message is followed by a pass of the timers and the tick.
    EXPECT_TRUE(run_sync(ask_line(*line, [](LineEngine&) { return true; })));
    // This second answer shows that the loop outlived the pass after the first message. By then
    // the faulty step has run at least once, so its warning is in the captured text.
    EXPECT_TRUE(run_sync(ask_line(*line, [](LineEngine&) { return true; })));
    auto warnings = ::testing::internal::GetCapturedStderr();
    // The log line ends with the exception's what(). A search is used instead of equality because
    // the step faults on each tick and the text may hold the line more than once.
    EXPECT_NE(warnings.find("[Line 122] Lỗi nặng khi chạy hẹn giờ hoặc nhịp của line (đã bỏ qua, line chạy tiếp): nhịp hỏng"),
        std::string::npos)
        << warnings;
    stop_runtime_line(line);
}

TEST(LineStatus, SummarySnapshotAndFlagsReadTheSessionAndTheGame)
{
    auto line = make_runtime_line(123);
    auto published = run_sync(ask_line(*line, [](LineEngine& engine) {
        // Taken before the fields below are set, so it shows what a line with no game and no
        // channel reports.
        Json idle = line_summary_json(engine);
        auto& session = live_session(engine);
        session.channel = "kenh";
        session.sid = 7;
        session.tiktok.connected = true;
        session.tiktok.viewer_count = 12;
        // The meta has a name but no icon, so the summary below must fill in an empty icon. The
        // game's id comes from the structure, not from the meta.
        game_state(engine).game = RunningGame { .id = "quiz", .meta = Json { { "name", "Đố vui" } } };
        // Copies the engine's state into line->shared, where the test reads it from its own
        // thread. The changes above don't count there until this call.
        publish_line_status(engine);
        return Json { { "idle", idle }, { "snapshot", build_state_snapshot(engine) } };
    }));
    ASSERT_TRUE(published);
    auto const& idle = (*published)["idle"];
    // The JSON is compared as text, so the order of the keys is part of what is checked.
    EXPECT_EQ(json_dump(idle), R"({"id":123,"port":40123,"game":null,"channel":"","connected":false,"connecting":false,)"
                               R"("viewers":0,"output":"speaker","outKey":"realtek","error":""})");
    EXPECT_EQ(json_dump(line->shared->summary.get()),
        R"({"id":123,"port":40123,"game":{"id":"quiz","name":"Đố vui","icon":""},"channel":"kenh","connected":true,)"
        R"("connecting":false,"viewers":12,"output":"speaker","outKey":"realtek","error":""})");
    // active stays false although a channel, a sid, a connection and a game are all set: none of
    // the fields this test touches turns it on.
    EXPECT_EQ(json_dump(line->shared->status.get()), R"({"id":123,"port":40123,"active":false,"sid":7,"channel":"kenh"})");
    EXPECT_EQ(line->shared->channel.get(), "kenh");
    EXPECT_TRUE(line->shared->game_running);
    EXPECT_TRUE(line->shared->busy);

    auto const& snapshot = (*published)["snapshot"];
    std::vector<std::string> keys;
    for (auto const& [key, value] : snapshot.items())
        keys.push_back(key);
    // The keys are collected in the snapshot's own order, so moving a field fails here just as
    // removing one does.
    EXPECT_EQ(keys, (std::vector<std::string> { "line", "game", "prep", "tiktok", "hasEulerKey", "ttMode", "realViewers",
                        "ttsStrict", "tts", "settings", "board", "recentEvents" }));
    EXPECT_EQ(snapshot["tiktok"]["connected"], true);

    // A prepared game is no running game; with the channel cleared the line is free again.
    run_sync(ask_line(*line, [](LineEngine& engine) {
        // The game itself stays in place; this flag alone takes it out of the summary and
        // game_running. The connection and the sid are left as they were too, and busy still has
        // to become false.
        game_state(engine).prepared_only = true;
        live_session(engine).channel.clear();
        publish_line_status(engine);
        return true;
    }));
    EXPECT_FALSE(line->shared->game_running);
    EXPECT_FALSE(line->shared->busy);
    EXPECT_EQ(line->shared->summary.get()["game"], nullptr);
    stop_runtime_line(line);
}

// The snapshot's text is written from the text kept with each newest event; it must
// stay, byte for byte, the text of a freshly built snapshot however the list changed.
TEST(LineStatus, TheSnapshotTextIsAlwaysTheTextOfAFreshSnapshot)
{
    auto line = make_runtime_line(124);
    auto mismatches = run_sync(ask_line(*line, [](LineEngine& engine) {
        // Differences are gathered as data and returned, so the test's own thread makes the one
        // check and a failure prints the step with both texts.
        Json found = Json::array();
        auto check = [&](std::string_view step) {
            std::string text;
            append_state_snapshot_text(text, engine);
            auto fresh = json_dump(build_state_snapshot(engine));
            if (text != fresh)
                found.push_back(fmt::format("{}: {} | {}", step, text, fresh));
        };
        auto& recent = game_state(engine).recent_events;
        // Copies the list out, edits the copy and assigns it back whole, so each of these edits
        // reaches the kept texts through assign.
        auto changed = [&](auto change) {
            Json list = recent.list();
            change(list);
            recent.assign(list);
        };
        using Change = std::pair<std::string_view, std::function<void()>>;
        // The steps build on each other and their order matters: the edits at index 3 and 14 need
        // the forty events before them. 0 and 0.0 are equal as numbers but written differently, as
        // are the ids 1 and 1.0, so matching an entry by value alone would give the wrong text.
        std::vector<Change> changes {
            { "no events", [] {} },
            { "one event", [&] { (void)emit_game_event(engine, "gift", Json { { "user", "An" }, { "coins", 5 } }, Json::object()); } },
            { "forty events", [&] {
                 for (int i = 0; i < 40; ++i) {
                     (void)emit_game_event(engine, "comment", Json { { "user", fmt::format("Khán giả {}", i) } }, Json::object());
                     // Checking after each event names the first length at which the texts part,
                     // for example "event 17".
                     check(fmt::format("event {}", i));
                 }
             } },
            { "an entry changed", [&] { changed([](Json& list) { list[3]["text"] = "đổi \"x\"\n"; }); } },
            { "coins 0 written as 0.0", [&] { changed([](Json& list) { list[0]["coins"] = 0.0; }); } },
            { "the newest moved last", [&] {
                 changed([](Json& list) {
                     auto newest = list[0];
                     list.erase(list.begin());
                     // The copy of the newest entry goes back in at index 14, which needs at least
                     // 14 entries left after the erase.
                     list.insert(list.begin() + 14, newest);
                 });
             } },
            { "a restored list", [&] { recent.assign(Json::parse(json_dump(recent.list()))); } },
            { "a list that is no list", [&] { recent.assign("x"); } },
            { "a list of nulls and twins", [&] { recent.assign(Json::parse(R"([null,null,{"id":1},{"id":1},null,{"id":1.0}])")); } },
            { "an event after a restored list", [&] { (void)emit_game_event(engine, "like", Json { { "user", "Chi" } }, Json::object()); } },
            { "an empty list", [&] { recent.clear(); } },
        };
        for (auto const& [step, change] : changes) {
            change();
            check(step);
        }
        // The last step cleared the list, so this event is added to an empty one. Its params must
        // equal an object with "event" first and "state" second, the state already including the
        // event.
        auto event = emit_game_event(engine, "join", Json { { "user", "Bình" } }, Json::object());
        std::string params;
        append_event_params_text(params, event, engine);
        auto fresh = json_dump(Json { { "event", event }, { "state", build_state_snapshot(engine) } });
        if (params != fresh)
            found.push_back(fmt::format("live.event: {} | {}", params, fresh));
        return found;
    }));
    ASSERT_TRUE(mismatches);
    // An empty array means that no step differed; otherwise gtest prints the entries found.
    EXPECT_EQ(*mismatches, Json::array());
    stop_runtime_line(line);
}
