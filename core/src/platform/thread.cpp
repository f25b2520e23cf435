#include "platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* raw)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // Named from inside: a detached thread's handle may be gone by the time its creator looks.
    // The system keeps at most 15 bytes of a name.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

} // namespace

std::expected<void, std::string> start_named_thread(const std::string& name, std::size_t stack_size, std::function<void()> body)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto start = std::make_unique<ThreadStart>(ThreadStart { name, std::move(body) });
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, thread_entry, start.get());
    pthread_attr_destroy(&attributes);
    if (failed)
        return std::unexpected(std::string(std::strerror(failed)));
    (void)start.release(); // the thread owns it now
    return {};
}
