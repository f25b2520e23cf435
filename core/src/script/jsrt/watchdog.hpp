#pragma once
// Breaks script calls that run far too long. One thread for the whole process
// looks at every machine's running call and asks the engine to interrupt it.
#include <atomic>
#include <chrono>
#include <cstdint>

struct JSContext;

namespace jsrt {

struct WatchedMachine {
    JSContext* cx = nullptr;
    std::atomic<std::uint64_t> call_seq { 0 };        // counts outermost calls
    std::atomic<std::int64_t> call_started_ns { 0 };  // steady clock; 0 while idle
    std::atomic<std::uint64_t> interrupt_seq { 0 };   // the call the watchdog wants broken
};

void watchdog_start();
void watchdog_add(WatchedMachine* machine, std::chrono::milliseconds limit);
void watchdog_remove(WatchedMachine* machine);

} // namespace jsrt
