#pragma once
// The connection types of the remote viewing server.
#include "base/runtime.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using RemoteSocket = websocket::stream<beast::tcp_stream>;
