#pragma once
// The forms in which the ipc command answers: the shell's texts for a call it
// cannot take, and the two ways a channel folds a failed step into its value.
#include "ipc/args.hpp"

#include <expected>
#include <string>
#include <string_view>

using ChannelResult = std::expected<Json, std::string>;

struct IpcPayload {
    std::string ch;
    Args args;
};

// `ch` must be a string and `args` an array, read in that order; the first that
// fails gives "invalid args `{key}` for command `ipc`: {reason}".
std::expected<IpcPayload, std::string> read_ipc_payload(std::string_view payload_json);
// The reader's description of a value that is not of the wanted kind.
std::string type_mismatch(const Json& value, std::string_view expected);

// {ok: false, error} for a failure; the value itself otherwise.
Json error_reply(const ChannelResult& result);
// [{error}] for a failure; the value itself otherwise.
Json error_reply_in_array(const ChannelResult& result);
// The JSON text a value or an error text travels back as.
std::string reply_json(const Json& value);
