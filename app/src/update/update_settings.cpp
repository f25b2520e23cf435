#include "update/update_settings.hpp"

#include <cstdlib>

#ifndef FW_UPDATE_PUBLIC_KEY
#define FW_UPDATE_PUBLIC_KEY ""
#endif

namespace {

constexpr std::string_view default_info_address = "https://linux.fernwick.vn/api/version";
constexpr std::uint64_t default_package_limit = 512ull * 1024 * 1024;
constexpr std::uint64_t default_unpacked_limit = 2048ull * 1024 * 1024;

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::uint64_t env_bytes(const char* name, std::uint64_t fallback)
{
    auto text = env_text(name);
    if (!text)
        return fallback;
    return parse_byte_count(*text).value_or(fallback);
}

}

std::optional<std::uint64_t> parse_byte_count(std::string_view text)
{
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
    return env_text("FW_UPDATE_URL").value_or(std::string(default_info_address));
}

std::optional<fs::path> update_ca_file()
{
    auto text = env_text("FW_UPDATE_CA_FILE");
    if (!text)
        return std::nullopt;
    return fs::path(*text);
}

std::uint64_t update_package_limit()
{
    return env_bytes("FW_UPDATE_MAX_BYTES", default_package_limit);
}

std::uint64_t update_unpacked_limit()
{
    return env_bytes("FW_UPDATE_MAX_UNPACKED_BYTES", default_unpacked_limit);
}

std::string update_public_key_hex()
{
#ifdef FW_TEST_HOOKS
    if (auto key = env_text("FW_UPDATE_PUBLIC_KEY"))
        return *key;
#endif
    return FW_UPDATE_PUBLIC_KEY;
}
