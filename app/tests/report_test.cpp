/*
 * Checks the text of the bug report, the masking of secrets in JSON and in plain text, and the
 * readers of Linux system files. SystemFacts joins two of these: the readers fill it from text and
 * bug_report_text prints it, so the tests hand in fixed facts and file contents. Only the
 * architecture comes from the running build.
 */
#include "base/bug_report.hpp"
#include "platform/system_facts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using Json = nlohmann::ordered_json;

// Cuts off the six fixed lines that stand before the sections. The report must hold at least six
// newlines, because a failed find gives npos and start would wrap round to 0.
std::string head_of(const std::string& report)
{
    std::string head;
    std::size_t start = 0;
    for (int line = 0; line < 6; ++line) {
        auto end = report.find('\n', start);
        // The + 1 takes the newline along, so the size of the head is also the offset of the
        // seventh line.
        head += report.substr(start, end - start + 1);
        start = end + 1;
    }
    return head;
}

TEST(BugReport, HeadLinesSectionsAndLogInOrder)
{
    SystemFacts facts;
    facts.cpu_brand = "AMD Ryzen 5 5600";
    facts.logical_processors = 12;
    // Sizes are divided by 1024 three times: 8482560000 / 1073741824 is just under 7.9, and
    // 17179869184 is exactly 16.0.
    facts.available_memory = 8'482'560'000;
    facts.total_memory = 17'179'869'184;
    facts.system_name = "Debian GNU/Linux";
    facts.system_version = "12";
    facts.kernel = "6.1.0-18-amd64";
    auto report = bug_report_text(facts, "14:03:09 21/07/2025", "2.4.28",
                                  { { "Lõi", "đang chạy" }, { "Khung hình", "1080x1920" } }, "[14:03:09] [App] a\n");
    // The section texts come without a final newline and the report adds the separators. The log
    // already ends in a newline and still gets one more, hence the two at the end.
    EXPECT_EQ(report, fmt::format("=== FILE BÁO LỖI FERNWICK ===\n"
                                  "Thời gian: 14:03:09 21/07/2025\n"
                                  "Phiên bản: 2.4.28 (bản Linux)\n"
                                  "Debian GNU/Linux: 12 (6.1.0-18-amd64) {} · WebKitGTK\n"
                                  "CPU: AMD Ryzen 5 5600 (12 luồng)\n"
                                  "RAM: trống 7.9 GB / 16.0 GB\n"
                                  "\n--- Lõi ---\nđang chạy\n"
                                  "\n--- Khung hình ---\n1080x1920"
                                  "\n\n--- NHẬT KÝ ---\n[14:03:09] [App] a\n\n",
                                  built_architecture()));
}

TEST(BugReport, NoSectionsNoLogAndNoProcessor)
{
    SystemFacts none;
    auto report = bug_report_text(none, "00:00:00 01/01/2026", "2.4.28", {}, "");
    auto head = head_of(report);
    EXPECT_NE(head.find("\nCPU: ? (0 luồng)\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\nLinux: 0 () "), std::string::npos) << head;
    // Starts one character early, at the newline that ends the sixth line. The two after it are
    // the same gap that follows the last section when there are sections.
    EXPECT_EQ(report.substr(head.size() - 1), "\n\n\n--- NHẬT KÝ ---\n(trống)\n");
}

TEST(MaskSecrets, MasksValuesUnderSecretLookingKeysOnly)
{
    // The key alone decides: the strings "token" and "token=abc" are values and stay. Part of a
    // key is enough, as keyboard shows by holding "key", and the value is replaced whole, be it an
    // object, array, number, boolean or null.
    auto lines = Json::parse(R"([
        {"port": 3001, "token": "t", "userName": "u", "apiKey": {"x": 1}, "Password": null, "keyboard": 5,
         "SessionId": [1], "signature": 2.5, "cookies": true, "note": "token=abc"},
        "token", 7, null
    ])");
    auto masked = mask_secrets(lines, 0);
    EXPECT_EQ(masked.dump(), R"([{"port":3001,"token":"***","userName":"u","apiKey":"***","Password":"***",)"
                             R"("keyboard":"***","SessionId":"***","signature":"***","cookies":"***","note":"token=abc"},)"
                             R"("token",7,null])");
    // Case folding follows Unicode: the Kelvin sign is a capital k.
    EXPECT_EQ(mask_secrets(Json::parse("{\"\xE2\x84\xAA" "ey\": 1}"), 0).dump(), "{\"\xE2\x84\xAA" "ey\":\"***\"}");
}

TEST(MaskSecrets, LooksSixLevelsDownAndNoFurther)
{
    // Each level is an array holding an object: depth 0 array, 1 object, 2 array, ...
    auto nest = [](int objects) {
        Json value = Json::object({ { "token", "t" } });
        // Counts from 1 because the innermost object is already there. Each turn adds an object
        // and an array, so the innermost stands at depth 2 * (objects - 1).
        for (int level = 1; level < objects; ++level)
            value = Json::object({ { "inner", Json::array({ value }) } });
        return value;
    };
    // The innermost object of three stands at depth 4 (object 0, array 1, object 2, array 3, object 4).
    EXPECT_EQ(mask_secrets(nest(3), 0).dump(), R"({"inner":[{"inner":[{"token":"***"}]}]})");
    // Four objects: the innermost at depth 6, still looked at.
    EXPECT_NE(mask_secrets(nest(4), 0).dump().find(R"({"token":"***"})"), std::string::npos);
    // Five: at depth 8, copied as it is.
    EXPECT_NE(mask_secrets(nest(5), 0).dump().find(R"({"token":"t"})"), std::string::npos);
    // The nests above only reach even depths, so the limit itself is tried by passing the starting
    // depth: 6 is still masked, 7 is not.
    EXPECT_EQ(mask_secrets(Json::object({ { "token", "t" } }), 7).dump(), R"({"token":"t"})");
    EXPECT_EQ(mask_secrets(Json::object({ { "token", "t" } }), 6).dump(), R"({"token":"***"})");
}

TEST(MaskKeyTexts, EveryOccurrenceOfEachKnownKey)
{
    // The first key is the beginning of the second and is listed before it. Replacing it first
    // would turn the longer one into "***abcdef" and leak its tail, so the longer match has to win
    // whatever the order. The five-letter key is left in the text.
    const std::vector<std::string> keys = { "EulerKey-0123456789", "EulerKey-0123456789abcdef", "a1b2c3d4e5f6", "short" };
    EXPECT_EQ(mask_key_texts("x EulerKey-0123456789abcdef y EulerKey-0123456789 a1b2c3d4e5f6a1b2c3d4e5f6 short", keys),
              "x *** y *** ****** short");
    EXPECT_EQ(mask_key_texts("", keys), "");
}

TEST(SystemFacts, ReadsOsReleaseCpuinfoAndMeminfo)
{
    SystemFacts facts;
    // PRETTY_NAME comes first and ends in NAME, so the key must be compared whole or the long name
    // would be taken.
    read_os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
                    facts);
    EXPECT_EQ(facts.system_name, "Debian GNU/Linux");
    EXPECT_EQ(facts.system_version, "12");
    // Inside single quotes the backslash is an ordinary character and stays. The second read also
    // replaces the name left by the first.
    read_os_release("NAME='Arch \\\"Linux'\n", facts);
    EXPECT_EQ(facts.system_name, "Arch \\\"Linux");

    // The brand is trimmed and taken from the first processor, so "other" is ignored, while the
    // processor lines are counted.
    read_cpuinfo("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t:   AMD Ryzen 5 5600  \n\n"
                 "processor\t: 1\nmodel name\t: other\n",
                 facts);
    EXPECT_EQ(facts.cpu_brand, "AMD Ryzen 5 5600");
    EXPECT_EQ(facts.logical_processors, 2u);
    // Empty text resets both fields and doesn't leave the values of the earlier read.
    read_cpuinfo("", facts);
    EXPECT_EQ(facts.cpu_brand, "?");
    EXPECT_EQ(facts.logical_processors, 0u);

    // The kB of meminfo are 1024 bytes: 8000000 * 1024 = 8192000000, which needs more than 32
    // bits. A missing line gives no value, which differs from 0 bytes free.
    EXPECT_EQ(read_mem_available("MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\n"), 8'192'000'000u);
    EXPECT_EQ(read_mem_available("MemTotal: 1 kB\n"), std::nullopt);
}

}
