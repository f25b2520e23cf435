#pragma once
// The program's runtime for the tests that need one: built once a process, on first use,
// and its workers joined before the process ends.
#include "base/runtime.hpp"

inline void ensure_runtime()
{
    struct RuntimeForTests {
        RuntimeForTests() { start_app_runtime(); }
        ~RuntimeForTests() { stop_app_runtime(); }
    };
    static RuntimeForTests runtime;
}
