// The pure pieces of the line commands: settings checks, link filtering, the
// preview.pid reader, the device list parsers and the event time forms.
#include "base/paths.hpp"
#include "commands/debug_report.hpp"
#include "commands/emission.hpp"
#include "commands/output_links.hpp"
#include "commands/preview.hpp"
#include "commands/settings_helpers.hpp"
#include "lines/line_engine.hpp"
#include "live/live_stats.hpp"
#include "platform/audio_devices.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

TEST(LineCommands, NormalizesOutput)
{
    // The replace swaps two x for one letter of three bytes, giving 4 + 150 + 3 + 98 = 255 bytes
    // but 253 characters.
    const std::string long_name = "dev:" + std::string(150, 'a') + std::string(100, 'x').replace(0, 2, "ệ");
    // The match is exact, so "Cable" is not "cable". A "dev:" with no name after it, or a value
    // that is not text, falls back to the speaker.
    const std::pair<Json, std::string> cases[] = {
        { Json(), "speaker" }, { Json("speaker"), "speaker" }, { Json("source"), "source" }, { Json("cable"), "cable" },
        { Json("Cable"), "speaker" }, { Json("dev:"), "speaker" }, { Json("dev:x"), "dev:x" }, { Json(7), "speaker" },
        { Json(true), "speaker" },
    };
    for (auto const& [value, expected] : cases)
        EXPECT_EQ(normalize_output(value), expected) << value.dump();
    // 4 + 150 ASCII, then "ệ" (three bytes) at character 155: the cut keeps whole characters.
    auto cut = normalize_output(Json(long_name));
    EXPECT_EQ(cut.substr(0, 154), long_name.substr(0, 154));
    EXPECT_EQ(cut.substr(154, 3), "ệ");
    // The limit counts characters, not bytes: 200 characters, one of which takes two bytes more
    // than the rest.
    EXPECT_EQ(cut.size(), 200u + 2);
}

TEST(LineCommands, KeyCharacters)
{
    for (auto good : { "abcXYZ019_.-", "A" })
        EXPECT_FALSE(key_has_bad_char(good)) << good;
    // Letters outside ASCII are refused just like blanks, tabs and slashes.
    for (auto bad : { "a b", "đ", "a/b", "a+b", "a\tb", "é" })
        EXPECT_TRUE(key_has_bad_char(bad)) << bad;
}

TEST(LineCommands, OutputLinksLeaveOutVirtualAdaptersAndLoopback)
{
    struct Case {
        AdapterAddress adapter;
        const char* kind; // "" when no link
    };
    // The name and the address both count: "Wi-Fi" gives no link when its address is 127.0.0.5.
    // The kind "wifi" also covers a wired adapter such as "Ethernet 2".
    const Case cases[] = {
        { { "Wi-Fi", "192.168.1.5" }, "wifi" },
        { { "Ethernet 2", "10.1.2.3" }, "wifi" },
        { { "vEthernet (WSL)", "172.20.0.1" }, "" },
        { { "VirtualBox Host-Only Network", "192.168.56.1" }, "" },
        { { "wsl", "172.21.0.1" }, "" },
        { { "VMware Network Adapter VMnet8", "192.168.8.1" }, "" },
        { { "Hyper-V", "172.22.0.1" }, "" },
        { { "ZeroTier One", "10.147.0.1" }, "" },
        { { "Tailscale", "100.64.0.1" }, "tailscale" },
        { { "tailscale0", "100.64.0.2" }, "tailscale" },
        { { "Wi-Fi", "127.0.0.5" }, "" },
        { { "lo", "10.0.0.1", true }, "" },
        { { "docker0", "172.17.0.1" }, "" },
        { { "br-4f1e", "172.18.0.1" }, "" },
        { { "vethab12", "10.9.0.1" }, "" },
        { { "virbr0", "192.168.122.1" }, "" },
        { { "vnet3", "10.8.0.1" }, "" },
        { { "lxcbr0", "10.0.3.1" }, "" },
        { { "cni0", "10.88.0.1" }, "" },
        { { "podman1", "10.89.0.1" }, "" },
        { { "ztabcdef", "10.147.1.1" }, "" },
    };
    for (auto const& [adapter, kind] : cases) {
        // Adapters are passed one at a time, so a third link can only come from the one in this
        // row; the first two are there without it.
        auto links = output_links_for(3002, { adapter });
        ASSERT_GE(links.size(), 2u);
        EXPECT_EQ(links[0]["kind"], "studio");
        EXPECT_EQ(links[1]["kind"], "obs");
        // The continue also keeps links[2] from being read when there is no third link.
        if (*kind == '\0') {
            EXPECT_EQ(links.size(), 2u) << adapter.adapter;
            continue;
        }
        ASSERT_EQ(links.size(), 3u) << adapter.adapter;
        EXPECT_EQ(links[2]["kind"], kind) << adapter.adapter;
        // A link by address carries the view key and a max value, while the localhost link checked
        // at the end has neither.
        EXPECT_EQ(links[2]["url"], "http://" + adapter.address + ":3002/game.html?obs=1&v=" + page_version_stamp() + "&max=40&sound=1&k=" + view_key());
    }
    auto none = output_links_for(3002, {});
    EXPECT_EQ(none[1]["url"], "http://localhost:3002/game.html?obs=1&v=" + page_version_stamp() + "&sound=1");
}

TEST(LineCommands, ReadsPreviewPid)
{
    // A leading plus and blanks around the number are accepted. 4294967295 is the largest 32-bit
    // value; one more is refused instead of wrapping round to 0, and 0 itself is no valid pid.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        { " 1234 \n", 1234 }, { "+77", 77 }, { "4294967295", 4294967295u }, { "4294967296", std::nullopt },
        { "-5", std::nullopt }, { "", std::nullopt }, { "0", std::nullopt }, { "12a", std::nullopt }, { "abc", std::nullopt },
    };
    for (auto const& [text, expected] : cases)
        EXPECT_EQ(read_preview_pid_text(text), expected) << text;
}

TEST(LineCommands, ReadsSinkNames)
{
    // Entries whose description is absent or not text are skipped without spoiling the rest of the
    // list.
    auto json = sink_names_from_json(R"([{"name":"a","description":"Loa"},{"description":5},{"name":"b"},{"description":"Tai nghe"}])");
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, (std::vector<std::string> { "Loa", "Tai nghe" }));
    // Text that is not JSON gives no list at all, which a caller can tell from a list with no
    // sinks.
    EXPECT_FALSE(sink_names_from_json("Connection failure"));
    // The carriage return is cut from the name, and the blank after the colon may be missing.
    EXPECT_EQ(sink_names_from_text("Sink #1\n\tDescription: Loa ngoài\r\n\tDriver: x\nSink #2\n\tDescription:Mix\n"),
        (std::vector<std::string> { "Loa ngoài", "Mix" }));
}

TEST(LineCommands, EventTimeForms)
{
    EXPECT_EQ(utc_timestamp_text(1740816930123), "2025-03-01T08:15:30.123Z");
    EXPECT_EQ(utc_timestamp_text(0), "1970-01-01T00:00:00.000Z");
    auto id = game_event_id(1740816930123);
    ASSERT_EQ(id.size(), std::string("evt_1740816930123_abcd").size());
    EXPECT_TRUE(id.starts_with("evt_1740816930123_"));
    // The prefix is 4 + 13 + 1 = 18 characters long, so the loop sees only the four characters
    // after the time.
    for (char c : id.substr(18))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
}

TEST(LineCommands, DebugReport)
{
    // The zone is copied into a string because the pointer from getenv may not outlast the setenv
    // below. It is put back at the end, as the environment belongs to the whole process.
    auto zone = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    LineEngine engine;
    engine.shared = std::make_shared<LineShared>();
    auto quiet = build_debug_info(engine);
    EXPECT_TRUE(quiet["nextAttemptAt"].is_null());
    EXPECT_EQ(quiet["liveStats"].dump(), R"({"chat":0,"member":0,"like":0,"gift":0,"social":0,"blocked":0,"lastEventAt":0,"errors":[]})");

    // This is 14:05:09.250 on a day one year after the epoch; the report shows the time of day
    // only, without date or fraction.
    live_stats(engine).next_attempt_at = ((14 * 60 + 5) * 60 + 9) * 1000LL + 250 + 86400000LL * 365;
    // Eleven errors go in and ten are kept, newest first, so "lỗi 1" is the one that drops out.
    for (int i = 1; i <= 11; ++i)
        note_live_error(engine, "lỗi " + std::to_string(i));
    auto report = build_debug_info(engine);
    EXPECT_EQ(report["nextAttemptAt"], "14:05:09");
    live_stats(engine).next_attempt_at = (3 * 3600 + 7) * 1000LL;
    EXPECT_EQ(build_debug_info(engine)["nextAttemptAt"], "03:00:07");
    ASSERT_EQ(report["liveStats"]["errors"].size(), 10u);
    EXPECT_EQ(report["liveStats"]["errors"][0], "lỗi 11");
    EXPECT_EQ(report["liveStats"]["errors"][9], "lỗi 2");
    std::vector<std::string> keys;
    for (auto const& [key, value] : report.items())
        keys.push_back(key);
    // The keys are compared as a list, so their order is checked as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string> { "tiktok", "desiredChannel", "hasEulerKey", "ttMode", "nextAttemptAt", "liveStats", "tts", "base" }));
    if (zone)
        ::setenv("TZ", zone->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
