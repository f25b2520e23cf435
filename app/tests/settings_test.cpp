#include "settings/settings.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SettingsFile, TwoSpacesNoFinalNewlineNumbersAsStored)
{
    Json settings = Json::object();
    settings["theme"] = "light";
    settings["autoOpen"] = Json::object();
    settings["list"] = Json::array();
    Json bounds = Json::object();
    bounds["x"] = -12;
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
    for (auto& [key, value] : parsed->items())
        settings[key] = value;
    EXPECT_EQ(settings.dump(),
              R"({"theme":"dark","autoOpen":{},"bounds":{},"mainBounds":null,"frame":"1080x1920","x":1,"assist":{"reader":{"on":true}}})");
}

}
