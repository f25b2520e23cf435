#include "script/jsrt/watchdog.hpp"

#include <js/Interrupt.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <vector>

namespace jsrt {

namespace {

struct Watched {
    WatchedMachine* machine;
    std::chrono::nanoseconds limit;
};

struct Watchdog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Watched> machines;
    bool running = false;

    std::chrono::milliseconds period() const
    {
        auto shortest = std::chrono::milliseconds(400);
        for (auto const& watched : machines)
            shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::milliseconds>(watched.limit));
        // Often enough, too, that a call filling its memory is caught within a small part
        // of its limit.
        return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(20));
    }

    void look()
    {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        for (auto const& watched : machines) {
            auto* machine = watched.machine;
            auto seq = machine->call_seq.load();
            auto started = machine->call_started_ns.load();
            // A call that ended while we looked is not the one we timed.
            if (started == 0 || machine->call_seq.load() != seq)
                continue;
            if (now - std::chrono::nanoseconds(started) < watched.limit) {
                JS_RequestInterruptCallback(machine->cx); // lets the machine look at its memory
                continue;
            }
            // Asked again on every look: script run after the first interrupt (a getter read
            // while the error is turned into text) must be stoppable too.
            machine->interrupt_seq.store(seq);
            JS_RequestInterruptCallback(machine->cx);
        }
    }

    void run()
    {
        std::unique_lock guard(lock);
        for (;;) {
            if (machines.empty())
                changed.wait(guard, [&] { return !machines.empty(); });
            changed.wait_for(guard, period());
            look();
        }
    }
};

Watchdog& watchdog()
{
    static Watchdog* instance = new Watchdog(); // lives as long as the process; its thread never ends
    return *instance;
}

} // namespace

namespace {

void start_locked(Watchdog& dog)
{
    if (dog.running)
        return;
    dog.running = true;
    std::thread watcher([&dog] { dog.run(); });
    pthread_setname_np(watcher.native_handle(), "js-watchdog");
    watcher.detach();
}

} // namespace

void watchdog_start()
{
    auto& dog = watchdog();
    std::lock_guard guard(dog.lock);
    start_locked(dog);
}

void watchdog_add(WatchedMachine* machine, std::chrono::milliseconds limit)
{
    auto& dog = watchdog();
    std::lock_guard guard(dog.lock);
    dog.machines.push_back({ machine, std::max(limit, std::chrono::milliseconds(1)) });
    start_locked(dog);
    dog.changed.notify_all();
}

void watchdog_remove(WatchedMachine* machine)
{
    auto& dog = watchdog();
    std::lock_guard guard(dog.lock);
    std::erase_if(dog.machines, [&](const Watched& watched) { return watched.machine == machine; });
}

} // namespace jsrt
