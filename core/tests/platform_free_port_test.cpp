#include "platform/free_port.hpp"

#include <gtest/gtest.h>

TEST(FreePort, WhichListenersAreStopped)
{
    struct Case {
        const char* name;
        bool stopped;
    };
    const Case cases[] = {
        { "bun", true }, { "node", true }, { "nodejs", true }, { "FernwickCore", true }, { "fernwickcore", true },
        { "FERNWICKCORE", true }, { "Fernwick", true }, { "OldFernwick", true }, { "my-bun-tool", true },
        { "FernwickCore.bak", true }, { "Fernwick.exe", false }, { "Fernwick2", false }, { "Fern", false },
        { "python3", false }, { "chromium", false }, { "sh", false }, { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_stray_listener(1234, 99, c.name), c.stopped) << c.name;
    // The core itself is never stopped, whatever it is called.
    for (auto name : { "FernwickCore", "node", "Fernwick", "core_tests" })
        EXPECT_FALSE(is_stray_listener(99, 99, name)) << name;
}
