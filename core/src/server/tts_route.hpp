#pragma once
// /api/tts: a page of the line asks for the speech file of a text. Other machines
// may only ask for what the line itself has recently spoken, with the line's engine.
#include "lines/line.hpp"
#include "server/http_types.hpp"

#include <map>
#include <string>
#include <string_view>

// The body member as text, else the query parameter, else "".
std::string tts_request_param(const Json& body, const std::map<std::string, std::string, std::less<>>& query, std::string_view name);

asio::awaitable<HttpAnswer> handle_api_tts(LineRef line, const HttpRequest& request);
