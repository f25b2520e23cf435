/*
 * Converts between the front-end's JSON text and the program's values. read_ipc_payload checks a
 * request and extracts channel name and arguments, reporting the first problem as text, and
 * reply_json writes the answers. The error_reply functions serve callers that need a failure as
 * data instead of an error.
 */
#include "ipc/reply.hpp"

#include <fmt/format.h>

namespace {

std::string invalid_args(std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `ipc`: {}", key, reason);
}

std::string missing_key(std::string_view key)
{
    return invalid_args(key, fmt::format("command ipc missing required key {}", key));
}

}

// The number 5 where text is wanted gives "invalid type: integer `5`, expected a string".
std::string type_mismatch(const Json& value, std::string_view expected)
{
    std::string found;
    switch (value.type()) {
    case Json::value_t::null: found = "null"; break;
    case Json::value_t::boolean: found = fmt::format("boolean `{}`", value.get<bool>()); break;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: found = fmt::format("integer `{}`", value.dump()); break;
    case Json::value_t::number_float: found = fmt::format("floating point `{}`", value.dump()); break;
    // reply_json adds the quotes and escapes the text, so control characters cannot break up the
    // message.
    case Json::value_t::string: found = fmt::format("string {}", reply_json(value)); break;
    case Json::value_t::array: found = "sequence"; break;
    case Json::value_t::object: found = "map"; break;
    default: found = "value"; break;
    }
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::expected<IpcPayload, std::string> read_ipc_payload(std::string_view payload_json)
{
    // With false as the last argument a syntax error yields a discarded value instead of an
    // exception.
    Json payload = Json::parse(payload_json, nullptr, false);
    // Unreadable text and non-objects are treated as an empty object, so both are reported as a
    // missing "ch".
    if (payload.is_discarded() || !payload.is_object())
        payload = Json::object();
    IpcPayload call;
    auto ch = payload.find("ch");
    if (ch == payload.end())
        return std::unexpected(missing_key("ch"));
    if (!ch->is_string())
        return std::unexpected(invalid_args("ch", type_mismatch(*ch, "a string")));
    call.ch = ch->get<std::string>();
    auto args = payload.find("args");
    if (args == payload.end())
        return std::unexpected(missing_key("args"));
    if (!args->is_array())
        return std::unexpected(invalid_args("args", type_mismatch(*args, "a sequence")));
    call.args.assign(args->begin(), args->end());
    return call;
}

Json error_reply(const ChannelResult& result)
{
    if (result)
        return *result;
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = result.error();
    return reply;
}

Json error_reply_in_array(const ChannelResult& result)
{
    if (result)
        return *result;
    Json entry = Json::object();
    entry["error"] = result.error();
    // The failure becomes the only element of a list, so the reply has the shape of an array.
    return Json::array({ entry });
}

std::string reply_json(const Json& value)
{
    // Compact output with non-ASCII letters kept as they are. Invalid UTF-8 is replaced by U+FFFD;
    // the default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
