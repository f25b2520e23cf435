#include "setup/services.hpp"

boost::asio::awaitable<void> run_preview_server()
{
    co_return;
}

boost::asio::awaitable<void> run_remote_server()
{
    co_return;
}

boost::asio::awaitable<void> supervise_core(App*, std::vector<std::string>)
{
    co_return;
}
