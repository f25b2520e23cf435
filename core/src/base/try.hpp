#pragma once
// Early returns for std::expected: FW_TRY(outcome) returns the error of `outcome`
// from the enclosing function when it holds one, FW_CO_TRY does the same from a
// coroutine. `outcome` may be a named result (read afterwards with * or ->) or a call
// whose value is not needed.
//
//     auto length = read_varint(reader);
//     FW_TRY(length);
//     FW_TRY(write_file_atomic(path, text));
//
// A statement rather than an expression, so that it needs no compiler extension.
#include <expected>
#include <utility>

#define FW_TRY(outcome)                                                   \
    do {                                                                  \
        auto&& fw_try_outcome = (outcome);                                \
        if (!fw_try_outcome)                                              \
            return std::unexpected(std::move(fw_try_outcome.error()));    \
    } while (false)

#define FW_CO_TRY(outcome)                                                \
    do {                                                                  \
        auto&& fw_try_outcome = (outcome);                                \
        if (!fw_try_outcome)                                              \
            co_return std::unexpected(std::move(fw_try_outcome.error())); \
    } while (false)
