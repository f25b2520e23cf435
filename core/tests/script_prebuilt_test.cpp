// The engine's library and the embedded modules as the build compiled them beforehand.
#include "script/jsrt/jsrt.hpp"
#include "script/module_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The same code stamped with the id of another build of the engine.
Bytes with_other_engine_id(std::span<const std::uint8_t> code)
{
    Bytes bytes(code.begin(), code.end());
    constexpr std::string_view stamp = "fernwick ";
    auto at = std::search(bytes.begin(), bytes.end(), stamp.begin(), stamp.end());
    if (at != bytes.end() && at + stamp.size() != bytes.end())
        at[stamp.size()] ^= 1;
    return bytes;
}

} // namespace

// Code that is cut short, comes from another engine build or is no code at all is
// refused whole: a half-read block would hand the engine bytes it cannot decode.
TEST(PrebuiltCode, OnlyTheBuildsOwnCodeForThisEngineIsTaken)
{
    auto code = jsrt::prebuilt_code();
    ASSERT_FALSE(code.empty()) << "the build compiled nothing beforehand";
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case refused[] = {
        { "nothing", {} },
        { "some other bytes", Bytes(code.size(), 0x2a) },
        { "the first half", Bytes(code.begin(), code.begin() + code.size() / 2) },
        { "all but the last byte", Bytes(code.begin(), code.end() - 1) },
        { "another engine build's", with_other_engine_id(code) },
    };
    for (auto const& c : refused)
        EXPECT_FALSE(jsrt::use_prebuilt_code(c.bytes)) << c.what;
    EXPECT_TRUE(jsrt::use_prebuilt_code(code));
    EXPECT_TRUE(jsrt::use_prebuilt_code(code)) << "the code in use is still the code in use";
}

// A compiled module stands in for its source only while the source is the one it was
// compiled from; an embedded module changed since is compiled from its new text.
TEST(PrebuiltCode, AModuleIsDecodedOnlyForTheSourceItWasCompiledFrom)
{
    ASSERT_TRUE(jsrt::use_prebuilt_code(jsrt::prebuilt_code()));
    jsrt::MachineOptions options;
    options.stack_quota = 1024 * 1024; // the test's own thread, not a line's
    options.modules.resolve = [](std::string_view base, std::string_view specifier) { return resolve_module_name(base, specifier); };
    options.modules.source = [](std::string_view name) -> std::expected<std::string, std::string> {
        if (name == "fw:music")
            return std::string("export const changed = 'mới';");
        return std::string(embedded_module_source(name).value_or(""));
    };
    options.modules.fixed = [](std::string_view name) { return name.starts_with("fw:"); };
    auto machine = jsrt::Machine::create(std::move(options));
    ASSERT_TRUE(machine) << machine.error();
    auto held = (*machine)->eval_module("mem:probe/prebuilt.js", R"(
        import * as music from 'fw:music';
        import { kit } from 'fw:kit/index.js';
        export default JSON.stringify([Object.keys(music), music.changed, kit.match.toPlain('Sài Gòn ĐẸP!')]);
    )");
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_EQ((*machine)->read(*held).text, R"([["changed"],"mới"," sai gon dep "])");
}
