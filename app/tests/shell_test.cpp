/*
 * Checks the shell's logic on plain values: finding and unpacking embedded assets, the page policy
 * built from them, window bounds to and from JSON, port texts, the core status and the sorting of
 * navigation targets. The asset tests all start from embedded_front_end, whose entries
 * build_app_context turns into script hashes and a policy. The core status is shared by the whole
 * process and keeps what a test sets.
 */
#include "core/core_port.hpp"
#include "core/core_status.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_host.hpp"
#include "shell/window_bounds.hpp"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

TEST(FrontEnd, RequestsFallBackToTheMainPage)
{
    auto front_end = embedded_front_end();
    struct Case {
        const char* path;
        const char* key;
    };
    // An unknown path gets the main page and not a null pointer, even when it ends in .js. A known
    // file keeps its own key, and /index finds the page without its extension.
    const Case cases[] = {
        { "/index.html", "/index.html" },     { "/", "/index.html" },
        { "/index", "/index.html" },          { "/no-such-script.js", "/index.html" },
        { "/theme.js", "/theme.js" },         { "/vendor/lucide.min.js", "/vendor/lucide.min.js" },
    };
    for (const auto& c : cases) {
        auto* entry = resolve_asset(front_end, c.path);
        ASSERT_NE(entry, nullptr) << c.path;
        EXPECT_EQ(entry->key, c.key) << c.path;
    }
}

TEST(FrontEnd, EveryFileDecompressesToItsPlainSize)
{
    auto front_end = embedded_front_end();
    ASSERT_FALSE(front_end.entries.empty());
    for (const auto& entry : front_end.entries) {
        auto plain = decompress_asset(entry);
        ASSERT_TRUE(plain) << entry.key;
        EXPECT_EQ(plain->size(), entry.plain_size) << entry.key;
    }
    // Pins one file by its exact size. The loop only compares an entry with its own record, so it
    // would not notice a different font.
    auto* font = find_asset(front_end, "/fonts/be-vietnam-pro-vietnamese-700-normal.woff2");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->plain_size, 12468u);
}

TEST(FrontEnd, PolicyCarriesOneHashPerScriptFile)
{
    auto context = build_app_context(embedded_front_end());
    // Counts the .js entries by adding each bool as 0 or 1; a script without a hash would make the
    // two counts differ.
    std::size_t scripts = 0;
    for (const auto& entry : context.front_end.entries)
        scripts += entry.key.ends_with(".js");
    EXPECT_EQ(context.front_end.script_hashes.size(), scripts);
    for (auto hash : context.front_end.script_hashes) {
        // A SHA-256 digest is 32 bytes, which is 44 characters in base64; "sha256-" adds 7 and the
        // two quotes 2, making 53.
        EXPECT_EQ(hash.size(), 53u);
        EXPECT_TRUE(hash.starts_with("'sha256-"));
    }
    // The main page may not be framed by anyone, while the overlay page may be framed by pages of
    // its own origin.
    auto index = page_policy(context, "/index.html");
    EXPECT_NE(index.find(std::string("script-src 'self' ") + std::string(context.front_end.script_hashes[0])),
              std::string::npos);
    EXPECT_NE(index.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(page_policy(context, "/overlay.html").find("frame-ancestors 'self'"), std::string::npos);
    // The length stands in for the whole text. Adding a script changes it too, by the 53
    // characters of its hash and a separator.
    EXPECT_EQ(context.policy.size(), 563u);
}

TEST(MainBounds, EachMemberFallsBackOnItsOwn)
{
    auto read = [](const char* json) { return read_main_bounds(Json::parse(json)); };
    auto fractional = read(R"({"width": 1500.5, "height": 900})");
    EXPECT_EQ(fractional.width, 1500.5);
    EXPECT_EQ(fractional.height, 900);
    auto placed = read(R"({"x": -1200, "y": 50})");
    EXPECT_EQ(placed.x, -1200);
    EXPECT_EQ(placed.y, 50);
    EXPECT_EQ(placed.width, 1320);
    // A fractional x isn't cut to 12 but becomes 100, although a fractional width is kept as it
    // is. The next number is 2^32 + 100, beyond a 32-bit integer.
    EXPECT_EQ(read(R"({"x": 12.5})").x, 100);
    EXPECT_EQ(read(R"({"x": 4294967396})").x, 100);
    EXPECT_EQ(read(R"({"width": "big"})").width, 1320);
    for (const char* json : { "null", R"("text")", "[1, 2]" }) {
        auto none = read(json);
        // Without an object there is no position at all, in contrast to a bad x inside an object,
        // which gives 100. The size still gets its defaults.
        EXPECT_FALSE(none.x) << json;
        EXPECT_EQ(none.width, 1320) << json;
        EXPECT_EQ(none.height, 880) << json;
    }
}

TEST(MainBounds, StoredSizeIsLogicalAndFloating)
{
    // Only the size is divided by the scale: 1280 / 1.5 is 853.33 and is stored as 853.0, 720 /
    // 1.5 is 480.0. The position stays as given.
    EXPECT_EQ(main_bounds_value(10, -20, 1280, 720, 1.5).dump(), R"({"x":10,"y":-20,"width":853.0,"height":480.0})");
    // Names are matched with their case, so "Dark" falls back to the system theme.
    EXPECT_EQ(theme_from_text("Dark"), WindowTheme::system);
    EXPECT_EQ(theme_from_text("dark"), WindowTheme::dark);
    EXPECT_EQ(theme_from_text("light"), WindowTheme::light);
}

TEST(CorePort, PlusAndDigitsOnly)
{
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // 65535 is the largest 16-bit value; 65536 must give no port, where a plain cast would wrap it
    // to 0. As 0 is itself accepted, a refusal has to be an empty optional.
    const Case cases[] = {
        { "3100", 3100 }, { "+3100", 3100 }, { "0", 0 }, { "65535", 65535 }, { "65536", std::nullopt },
        { "", std::nullopt }, { " 3100", std::nullopt }, { "-1", std::nullopt }, { "31a", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_port_text(c.text), c.port) << c.text;
}

TEST(CoreStatusStore, StartsCheckingAndKeepsFlagsApartFromText)
{
    // The record a process starts with; the program's own may have been changed by an earlier test.
    EXPECT_EQ(core_status_reply(CoreStatus {}).dump(), R"({"up":false,"starting":false,"msg":"Đang kiểm tra lõi…","err":false})");
    set_core_up(true);
    set_core_status("Lõi đang chạy", false);
    EXPECT_EQ(core_status_reply().dump(), R"({"up":true,"starting":false,"msg":"Lõi đang chạy","err":false})");
    // Empty text makes the reply show the starting message again, and the error flag leaves up as
    // it was.
    set_core_status("", true);
    EXPECT_EQ(core_status_reply()["msg"], "Đang kiểm tra lõi…");
    EXPECT_TRUE(core_is_up());
}

TEST(Navigation, OnlyTheFrontEndStaysInTheMainView)
{
    // The host is compared whole: localhost.evil begins like localhost but is refused. Loopback
    // addresses over http leave for the outside, whatever their port or path here, and the https
    // and file addresses are refused.
    EXPECT_EQ(classify_departure("fw://app/index.html"), Departure::stay);
    EXPECT_EQ(classify_departure("http://127.0.0.1:3001/admin"), Departure::open_outside);
    EXPECT_EQ(classify_departure("http://localhost/x"), Departure::open_outside);
    EXPECT_EQ(classify_departure("http://localhost.evil/x"), Departure::refuse);
    EXPECT_EQ(classify_departure("https://example.com/"), Departure::refuse);
    EXPECT_EQ(classify_departure("file:///etc/passwd"), Departure::refuse);
}

}
