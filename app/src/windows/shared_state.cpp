/*
 * Holds the process-wide values behind the window parts: the last list of lines under a mutex, the
 * preview port as an atomic, and the token made at its first use. Readers get copies of the list,
 * so they can keep them while a new one is stored.
 */
#include "windows/shared_state.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <atomic>
#include <mutex>

namespace {

struct LinesCache {
    std::mutex mutex;
    std::vector<Json> items;
};

LinesCache& lines_cache()
{
    static LinesCache cache;
    return cache;
}

std::atomic<std::uint16_t> preview_port_value { 0 };

}

void replace_lines_cache(std::vector<Json> items)
{
    auto& cache = lines_cache();
    // Declared before the lock, so the old list is freed only after the mutex is released.
    std::vector<Json> old;
    std::lock_guard lock(cache.mutex);
    old.swap(cache.items);
    cache.items = std::move(items);
}

std::vector<Json> lines_cache_copy()
{
    auto& cache = lines_cache();
    std::lock_guard lock(cache.mutex);
    return cache.items;
}

// Unsigned is tested first, as a value above the signed range would turn negative in the second
// test. 7 gives 7; -1 and 7.0 give nothing.
std::optional<std::uint64_t> whole_number(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

const Json* line_item_in(const std::vector<Json>& items, std::uint32_t line)
{
    for (const auto& item : items) {
        if (!item.is_object())
            continue;
        auto id = item.find("id");
        if (id != item.end() && whole_number(*id) == std::uint64_t { line })
            return &item;
    }
    return nullptr;
}

// Copies the item while the lock is held, since the pointer leads into the cached list.
Json cached_line(std::uint32_t line)
{
    auto& cache = lines_cache();
    std::lock_guard lock(cache.mutex);
    const Json* item = line_item_in(cache.items, line);
    return item ? *item : Json::object();
}

std::uint16_t preview_port()
{
    return preview_port_value.load();
}

void set_preview_port(std::uint16_t port)
{
    std::uint16_t unset = 0;
    // Succeeds only while the port is still 0, so the first port set stays.
    preview_port_value.compare_exchange_strong(unset, port);
}

const std::string& preview_token()
{
    static const std::string token = [] {
        unsigned char bytes[16] {};
        std::size_t got = 0;
        while (got < sizeof bytes) {
            // A call may deliver fewer bytes or fail; only bytes received count, and the loop asks
            // for the rest.
            ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n > 0)
                got += static_cast<std::size_t>(n);
        }
        std::string text;
        for (unsigned char byte : bytes)
            text += fmt::format("{:02x}", byte);
        return text;
    }();
    return token;
}
