/*
 * Works out the updater's address, limits and key anew at each call, with an environment value
 * going before the built-in one, though for the key in test builds only.
 */
#include "update/update_settings.hpp"

#include "base/environment.hpp"

#ifndef FW_UPDATE_PUBLIC_KEY
#define FW_UPDATE_PUBLIC_KEY ""
#endif

namespace {

constexpr std::string_view default_info_address = "https://linux.fernwick.vn/api/version";
constexpr std::uint64_t default_package_limit = 512ull * 1024 * 1024;
constexpr std::uint64_t default_unpacked_limit = 2048ull * 1024 * 1024;

std::uint64_t byte_setting(const std::optional<std::string>& text, std::uint64_t fallback)
{
    if (!text)
        return fallback;
    // Text such as "512M" or "0" gives the fallback without a message, so a mistyped limit does
    // not switch the limit off.
    return parse_byte_count(*text).value_or(fallback);
}

}

std::optional<std::uint64_t> parse_byte_count(std::string_view text)
{
    // Nineteen digits reach at most 9,999,999,999,999,999,999, below the 64-bit maximum of
    // 18,446,744,073,709,551,615, so the sum below cannot overflow.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

std::string update_info_address()
{
    return environment::update_url().value_or(std::string(default_info_address));
}

std::optional<fs::path> update_ca_file()
{
    auto text = environment::update_ca_file();
    if (!text)
        return std::nullopt;
    return fs::path(*text);
}

std::uint64_t update_package_limit()
{
    return byte_setting(environment::update_max_bytes(), default_package_limit);
}

std::uint64_t update_unpacked_limit()
{
    return byte_setting(environment::update_max_unpacked_bytes(), default_unpacked_limit);
}

std::string update_public_key_hex()
{
#ifdef FW_TEST_HOOKS
    if (auto key = environment::update_public_key())
        return *key;
#endif
    return FW_UPDATE_PUBLIC_KEY;
}
