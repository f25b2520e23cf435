#include "setup/services.hpp"

boost::asio::awaitable<void> run_preview_server()
{
    co_return;
}

boost::asio::awaitable<void> run_remote_server()
{
    co_return;
}

boost::asio::awaitable<std::vector<std::uint32_t>> list_preview_lines()
{
    co_return std::vector<std::uint32_t> {};
}

boost::asio::awaitable<void> push_overlay_data()
{
    co_return;
}

boost::asio::awaitable<void> run_assist_reader()
{
    co_return;
}

nlohmann::ordered_json assist_settings()
{
    return nlohmann::ordered_json::object();
}

nlohmann::ordered_json assist_settings_set(const nlohmann::ordered_json&)
{
    return assist_settings();
}
