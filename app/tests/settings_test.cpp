/*
 * Pins the text settings are stored as, which texts are accepted back, and that a change outlives
 * a failed save. The text tests work on values alone. The save test goes through load, setter,
 * debounced write and flush against a real folder, and clears the shared settings state before and
 * after itself.
 */
#include "settings/settings.hpp"

#include "base/paths.hpp"
#include "test_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

TEST(SettingsFile, TwoSpacesNoFinalNewlineNumbersAsStored)
{
    Json settings = Json::object();
    settings["theme"] = "light";
    settings["autoOpen"] = Json::object();
    settings["list"] = Json::array();
    Json bounds = Json::object();
    bounds["x"] = -12;
    // A floating value keeps its ".0" in the file, while the integer -12 is written without one.
    bounds["width"] = 1320.0;
    bounds["height"] = 853.5;
    settings["mainBounds"] = bounds;
    settings["name"] = "Tiếng Việt";
    EXPECT_EQ(settings_file_text(settings),
              "{\n"
              "  \"theme\": \"light\",\n"
              "  \"autoOpen\": {},\n"
              "  \"list\": [],\n"
              "  \"mainBounds\": {\n"
              "    \"x\": -12,\n"
              "    \"width\": 1320.0,\n"
              "    \"height\": 853.5\n"
              "  },\n"
              "  \"name\": \"Tiếng Việt\"\n"
              "}");
}

TEST(SettingsFile, DefaultsInTheirOrder)
{
    EXPECT_EQ(default_settings().dump(),
              R"({"theme":"system","autoOpen":{},"bounds":{},"mainBounds":null,"frame":"1080x1920"})");
}

struct ParseCase {
    std::string bytes;
    bool usable;
};

TEST(SettingsFile, OnlyAnObjectInPlainUtf8IsUsable)
{
    // The JSON parser skips a byte order mark by itself, so refusing one takes a check of its own.
    // The array and the string are valid JSON but not objects, and the byte FF can't occur in
    // UTF-8.
    const ParseCase cases[] = {
        { R"({"theme": "dark"})", true },
        { "\xEF\xBB\xBF{\"theme\": \"dark\"}", false },
        { R"(["theme"])", false },
        { R"("dark")", false },
        { "{\"theme\": \"\xFF\"}", false },
        { "{\"theme\": ", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_settings_text(c.bytes).has_value(), c.usable) << c.bytes;
}

TEST(SettingsFile, UnknownKeysKeepTheirPlace)
{
    auto parsed = parse_settings_text(R"({"x": 1, "theme": "dark", "assist": {"reader": {"on": true}}})");
    ASSERT_TRUE(parsed);
    Json settings = default_settings();
    // Assigning to a key that exists changes its value in place, and a new key goes to the end. So
    // theme stays first although the file has x before it.
    for (auto& [key, value] : parsed->items())
        settings[key] = value;
    EXPECT_EQ(settings.dump(),
              R"({"theme":"dark","autoOpen":{},"bounds":{},"mainBounds":null,"frame":"1080x1920","x":1,"assist":{"reader":{"on":true}}})");
}

// The debounced save takes a change up before it writes it. When that write fails (the
// file's place is held by a folder here), the end of the process must still write the
// change, and not take it for saved.
TEST(SettingsSave, AChangeWhoseDebouncedWriteFailedIsWrittenAtTheEnd)
{
    TestAppRoot root;
    ensure_runtime();
    forget_settings_for_tests();
    const auto target = settings_file_path();
    // The steps below create and delete this path, so it must lie in the test's own folder before
    // they run.
    ASSERT_EQ(target.parent_path(), root.data());
    (void)settings_load(); // the first load finds no file and takes the defaults
    // Comes after the load, which must find nothing at this path.
    std::filesystem::create_directories(target / "held");

    settings_set_theme("dark");
    auto log_text = [&] {
        std::ifstream log(data_dir() / "fernwick.log");
        return std::string(std::istreambuf_iterator<char>(log), {});
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The write happens in the background and its failure shows in the log, so the log is read
    // afresh every 20 ms, for 30 seconds at the longest.
    while (log_text().find("không lưu được") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(log_text().find("không lưu được"), std::string::npos) << "the debounced save never tried";

    // The folder must go first, or the flush would fail as well. No setter is called in between,
    // so "dark" can only come from the change that failed to be written.
    std::filesystem::remove_all(target);
    flush_settings();
    auto saved = parse_settings_text([&] {
        std::ifstream file(target);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }());
    // A missing file reads as empty text, which the parser refuses, so this also catches a flush
    // that wrote nothing.
    ASSERT_TRUE(saved) << "nothing written at the end";
    EXPECT_EQ((*saved)["theme"], "dark");
    forget_settings_for_tests();
}

}
