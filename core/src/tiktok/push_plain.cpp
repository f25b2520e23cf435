// The push connection over plain ws://, for loopback test addresses only.
#include "tiktok/push_loop.hpp"

namespace push_steps {

namespace {

using PlainSocket = websocket::stream<beast::tcp_stream>;

asio::awaitable<boost::system::error_code> nothing_to_secure(PlainSocket&, const TiktokAddress&)
{
    co_return boost::system::error_code {};
}

} // namespace

asio::awaitable<std::expected<PushLoopHandle, std::string>> open_plain_push(ConnectPlan plan, std::stop_token stop)
{
    auto attempt = open_push<PlainSocket>(std::move(plan), std::move(stop), nothing_to_secure, nullptr);
    auto loop = co_await std::move(attempt);
    co_return loop;
}

} // namespace push_steps
