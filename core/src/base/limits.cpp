/*
 * Turns the process's open-file limit into a number of descriptors that peers may use. Raising has
 * to come before the first call for the allowance, which is computed once and kept.
 */
#include "base/limits.hpp"

#include <sys/resource.h>

namespace {

std::size_t soft_descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1u << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

std::size_t raise_descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit); // the old limit stays in force, and the caps follow it
    }
    return soft_descriptor_limit();
}

std::size_t peer_descriptor_allowance()
{
    static const std::size_t allowance = [] {
        auto soft = soft_descriptor_limit();
        auto reserve = 128 + soft / 16;
        // At 1,024 the reserve is 192, leaving 832; at 256 it is 144, over half, so peers get 128.
        return soft > 2 * reserve ? soft - reserve : soft / 2;
    }();
    return allowance;
}
