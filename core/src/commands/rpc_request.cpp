/*
 * Turns the text of one call into an RpcRequest and writes the text of the reply to it. The id's
 * text that the reader keeps goes unchanged into whichever reply is built, so the caller gets back
 * the id it sent.
 */
#include "commands/rpc_request.hpp"

RpcRequest read_rpc_request(std::string_view text)
{
    RpcRequest request;
    request.id_text = "null";
    auto parsed = parse_json_keeping_wide_member(text, "id");
    if (!parsed || !parsed->value.is_object())
        return request;
    auto& call = parsed->value;
    if (auto id = call.find("id"); id != call.end()) {
        // An integer wider than 64 bits goes back with its own digits, not as a double.
        request.id_text = parsed->wide_integer ? *parsed->wide_integer : json_dump(*id);
        // Moved only after id_text is written, since the move empties the member. An id of null
        // still fills the optional, unlike a missing one.
        request.id = std::move(*id);
    }
    if (auto method = call.find("method"); method != call.end() && method->is_string())
        request.method = method->get<std::string>();
    if (auto params = call.find("params"); params != call.end() && params->is_object())
        request.params = std::move(*params);
    return request;
}

std::string rpc_error_text(std::string_view id_text, int code, std::string_view message)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    // Joined by hand because id_text is already JSON: dumping it as a string would put quotes
    // around a number.
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id_text) + R"(,"error":)" + json_dump(error) + "}";
}

std::string rpc_reply_text(std::string_view id_text, const RpcResult& outcome, std::string_view empty_error)
{
    if (!outcome)
        return rpc_error_text(id_text, -32000, outcome.error().empty() ? empty_error : std::string_view(outcome.error()));
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id_text) + R"(,"result":)" + json_dump(*outcome) + "}";
}
