// Errors both ways: our faults thrown into the script, and the script's thrown
// values read back as the texts the user sees.
#include "script/jsrt/engine.hpp"

#include "base/log.hpp"

#include <js/friend/ErrorMessages.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

namespace jsrt {

namespace {

constexpr std::string_view interrupted_text = "Mã JS chạy quá lâu nên đã bị ngắt";
constexpr std::string_view engine_out_of_memory = "out of memory";
constexpr std::string_view uncatchable_text = "Máy JS dừng lệnh mà không báo lỗi (có thể hết bộ nhớ)";
// A thrown value whose reading throws again: a revoked proxy, a getter that throws.
constexpr std::string_view unreadable_text = "Lỗi JS không đọc được";

std::string float_debug_text(double number)
{
    if (std::isnan(number))
        return "NaN";
    if (std::isinf(number))
        return number > 0 ? "inf" : "-inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// The engine's own errors for memory, size and recursion, in the user's words. They are
// told by the engine's error number, not by their English words, which a game may
// use in errors of its own.
struct EngineFault {
    JSErrNum number;
    std::string_view text;
};
constexpr std::string_view long_array_text = "Mã JS tạo mảng quá dài";
constexpr std::string_view many_arguments_text = "Mã JS truyền quá nhiều tham số cho một hàm";
constexpr std::array engine_faults {
    EngineFault { JSMSG_OVER_RECURSED, "Mã JS gọi hàm lồng nhau quá sâu" },
    EngineFault { JSMSG_ALLOC_OVERFLOW, "Mã JS cần một khối bộ nhớ quá lớn (chuỗi hoặc mảng quá dài)" },
    EngineFault { JSMSG_RESULTING_STRING_TOO_LARGE, "Mã JS tạo chuỗi quá dài" },
    EngineFault { JSMSG_BAD_ARRAY_LENGTH, "Mã JS dùng độ dài mảng không hợp lệ hoặc quá lớn" },
    EngineFault { JSMSG_SPREAD_TOO_LARGE, long_array_text },
    EngineFault { JSMSG_SOURCE_ARRAY_TOO_LONG, long_array_text },
    EngineFault { JSMSG_ARRAY_INIT_TOO_BIG, long_array_text },
    EngineFault { JSMSG_TYPED_ARRAY_CONSTRUCT_TOO_LARGE, long_array_text },
    EngineFault { JSMSG_TOO_MANY_ARGUMENTS, many_arguments_text },
    EngineFault { JSMSG_TOO_MANY_FUN_SPREADARGS, many_arguments_text },
    EngineFault { JSMSG_TOO_MANY_CON_SPREADARGS, many_arguments_text },
    EngineFault { JSMSG_BIGINT_TOO_LARGE, "Mã JS tạo số BigInt quá lớn" },
};

// The engine's number of an error object it made itself, while the object still reads
// as the engine wrote it: a game that put its own message on it keeps that message.
std::optional<unsigned> engine_error_number(JSContext* cx, JS::HandleObject error)
{
    JSErrorReport* report = JS_ErrorFromException(cx, error);
    if (!report) {
        JS_ClearPendingException(cx);
        return std::nullopt;
    }
    // Errors that scripts construct carry no number of the engine's.
    if (report->errorNumber == JSMSG_NOT_AN_ERROR || report->errorNumber == JSMSG_USER_DEFINED_ERROR)
        return std::nullopt;
    auto message = string_property(cx, error, "message");
    const char* written = report->message().c_str();
    if (!message || !written || *message != written)
        return std::nullopt;
    return report->errorNumber;
}

// The text of the fault being handled; a fault that is no std::exception has none.
std::string current_fault_text()
{
    try {
        throw;
    } catch (std::exception const& fault) {
        return fault.what();
    } catch (...) {
        return {};
    }
}

} // namespace

std::string out_of_memory_text(std::size_t heap_limit)
{
    return fmt::format("Mã JS dùng hết {} MiB bộ nhớ được phép nên lệnh đã bị dừng", heap_limit >> 20);
}

std::optional<std::string> engine_error_text(Machine::State& state, JS::HandleValue value)
{
    JSContext* cx = state.cx;
    // The engine's own out-of-memory error reaches a script as a bare text, and a script
    // that hands the error on (as a rejection, say) hands on that text.
    if (value.isString()) {
        if (string_to_utf8(cx, value.toString()) == engine_out_of_memory)
            return out_of_memory_text(state.options.heap_limit);
        return std::nullopt;
    }
    if (!value.isObject())
        return std::nullopt;
    JS::RootedObject error(cx, &value.toObject());
    auto number = engine_error_number(cx, error);
    if (!number)
        return std::nullopt;
    if (*number == JSMSG_OUT_OF_MEMORY)
        return out_of_memory_text(state.options.heap_limit);
    for (auto const& fault : engine_faults)
        if (fault.number == *number)
            return std::string(fault.text);
    return std::nullopt;
}

void throw_error(JSContext* cx, JSProtoKey key, std::string_view message)
{
    JS::RootedObject constructor(cx);
    if (!JS_GetClassObject(cx, key, &constructor))
        return;
    JS::RootedValue text(cx, JS::StringValue(new_string(cx, message)));
    if (!text.toString())
        return;
    JS::RootedValue constructor_value(cx, JS::ObjectValue(*constructor));
    JS::RootedObject error(cx);
    if (!JS::Construct(cx, constructor_value, JS::HandleValueArray(text), &error))
        return;
    JS::RootedValue thrown(cx, JS::ObjectValue(*error));
    JS_SetPendingException(cx, thrown);
}

namespace {

// Like string_property, but a read that throws is told apart from a value that is no
// text: it gives false, with the second exception cleared.
bool read_string_property(JSContext* cx, JS::HandleObject object, const char* name, std::optional<std::string>& text)
{
    JS::RootedValue value(cx);
    if (!JS_GetProperty(cx, object, name, &value)) {
        JS_ClearPendingException(cx);
        return false;
    }
    text = value.isString() ? std::optional(string_to_utf8(cx, value.toString())) : std::nullopt;
    return true;
}

} // namespace

std::optional<std::string> string_property(JSContext* cx, JS::HandleObject object, const char* name)
{
    JS::RootedValue value(cx);
    if (!JS_GetProperty(cx, object, name, &value)) {
        JS_ClearPendingException(cx);
        return std::nullopt;
    }
    if (!value.isString())
        return std::nullopt;
    return string_to_utf8(cx, value.toString());
}

void throw_current_fault(JSContext* cx, std::string_view context, std::string_view subject) noexcept
{
    try {
        std::string message(context);
        if (!subject.empty())
            message += fmt::format(" {}", subject);
        if (auto text = current_fault_text(); !text.empty())
            message += fmt::format(": {}", text);
        throw_error(cx, JSProto_Error, message);
    } catch (...) {
        JS_ReportOutOfMemory(cx); // not even the error could be made
    }
}

void log_current_fault(std::string_view context) noexcept
{
    try {
        auto text = current_fault_text();
        log_line("warn", fmt::format("[LỖI] {}: {}", context, text.empty() ? "lỗi không rõ" : text));
    } catch (...) {
        std::fputs("[LỖI] Không ghi được một lỗi vào nhật ký (có thể hết bộ nhớ)\n", stderr);
    }
}

// A thrown value as the user reads it: message and stack for objects, the text
// itself for strings, a short debug form for everything else.
std::string thrown_value_text(JSContext* cx, JS::HandleValue value)
{
    if (value.isString())
        return string_to_utf8(cx, value.toString());
    if (value.isObject()) {
        JS::RootedObject object(cx, &value.toObject());
        std::optional<std::string> message, stack;
        if (!read_string_property(cx, object, "message", message) || !read_string_property(cx, object, "stack", stack))
            return std::string(unreadable_text);
        if (stack && !stack->empty())
            return message.value_or("") + "\n" + *stack;
        return message.value_or("");
    }
    if (value.isBoolean())
        return value.toBoolean() ? "Bool(true)" : "Bool(false)";
    if (value.isInt32())
        return fmt::format("Int({})", value.toInt32());
    if (value.isDouble())
        return "Float(" + float_debug_text(value.toDouble()) + ")";
    if (value.isUndefined())
        return "Undefined";
    if (value.isNull())
        return "Null";
    if (value.isSymbol())
        return "Symbol";
    if (value.isBigInt())
        return "BigInt";
    return "Unknown";
}

void give_compile_error_a_stack(JSContext* cx)
{
    if (!JS_IsExceptionPending(cx))
        return;
    JS::RootedValue thrown(cx);
    if (!JS_GetPendingException(cx, &thrown) || !thrown.isObject())
        return;
    JS::RootedObject error(cx, &thrown.toObject());
    auto stack = string_property(cx, error, "stack");
    if (stack && !stack->empty())
        return;
    auto file = string_property(cx, error, "fileName");
    if (!file)
        return;
    JS::RootedValue line(cx), column(cx);
    if (!JS_GetProperty(cx, error, "lineNumber", &line) || !JS_GetProperty(cx, error, "columnNumber", &column)) {
        JS_ClearPendingException(cx);
        JS_SetPendingException(cx, thrown);
        return;
    }
    auto whole = [](const JS::Value& v) { return v.isNumber() ? static_cast<long long>(v.toNumber()) : 0LL; };
    // Error objects count columns from 0, stack frames from 1.
    auto text = fmt::format("@{}:{}:{}\n", *file, whole(line), whole(column) + 1);
    JS::RootedValue stack_value(cx, JS::StringValue(new_string(cx, text)));
    JS_ClearPendingException(cx);
    if (!JS_SetProperty(cx, error, "stack", stack_value))
        JS_ClearPendingException(cx);
    JS_SetPendingException(cx, thrown);
}

ScriptError thrown_error(Machine::State& state, JS::HandleValue thrown)
{
    auto own = engine_error_text(state, thrown);
    if (!own)
        return { thrown_value_text(state.cx, thrown) };
    if (!thrown.isObject())
        return { std::move(*own) };
    // The stack still shows where it happened.
    JS::RootedObject error(state.cx, &thrown.toObject());
    auto stack = string_property(state.cx, error, "stack");
    if (stack && !stack->empty())
        return { *own + "\n" + *stack };
    return { std::move(*own) };
}

ScriptError take_error(Machine::State& state)
{
    JSContext* cx = state.cx;
    if (state.terminating) {
        JS_ClearPendingException(cx);
        if (state.heap_stop)
            return { out_of_memory_text(state.options.heap_limit), ScriptError::Cut::memory };
        return { std::string(interrupted_text), ScriptError::Cut::time };
    }
    if (!JS_IsExceptionPending(cx))
        return { std::string(uncatchable_text) };
    if (JS_IsThrowingOutOfMemory(cx)) {
        JS_ClearPendingException(cx);
        return { out_of_memory_text(state.options.heap_limit) };
    }
    JS::RootedValue thrown(cx);
    if (!JS_GetPendingException(cx, &thrown)) {
        JS_ClearPendingException(cx);
        return { std::string(uncatchable_text) };
    }
    JS_ClearPendingException(cx);
    return thrown_error(state, thrown);
}

} // namespace jsrt
