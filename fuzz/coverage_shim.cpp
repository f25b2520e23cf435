// g++ cannot emit the inline counters that libFuzzer reads, only a call per basic block
// (-fsanitize-coverage=trace-pc), which this libFuzzer no longer takes. The call is
// redirected here (the link wraps it) and folded into edge counters, as AFL does, which
// are handed to libFuzzer as an ordinary module of 8-bit counters. The comparison hooks
// (trace-cmp) go to libFuzzer unchanged, except those of floating-point values, which
// g++ emits and libFuzzer does not take: they are left empty.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t edge_slots = 1u << 16;
alignas(4096) std::uint8_t edge_counters[edge_slots];
thread_local std::uintptr_t previous_block = 0;

__attribute__((constructor(101))) void register_edge_counters()
{
    __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + edge_slots);
}

} // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc()
{
    auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    edge_counters[(block ^ previous_block) & (edge_slots - 1)]++;
    previous_block = block >> 1;
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) { }
extern "C" void __sanitizer_cov_trace_cmpd(double, double) { }
