// Text between the engine's UTF-16 strings and our UTF-8, and the kinds of values.
#include "base/utf8.hpp"
#include "script/jsrt/engine.hpp"

#include <fmt/format.h>

namespace jsrt {

namespace {

// Invalid sequences become U+FFFD, so any bytes make a string.
std::u16string utf8_to_utf16(std::string_view text)
{
    std::u16string out;
    // Enough for any input: one to three bytes become one unit, four bytes become two, and each
    // invalid byte becomes one.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t value = 0;
        auto length = decode_utf8_at(text, pos, value);
        if (length == 0) {
            // Only one byte is skipped, so decoding picks up again at the next valid character.
            out += u'\uFFFD';
            ++pos;
            continue;
        }
        if (value >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten bits
            // 0x200 give 0xDE00.
            value -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (value >> 10));
            out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
        pos += length;
    }
    return out;
}

} // namespace

// A null string and a failed conversion both give empty text, which callers cannot tell from an
// empty string.
std::string string_to_utf8(JSContext* cx, JSString* string)
{
    if (!string)
        return {};
    // The engine writes its own characters (Latin-1 or UTF-16) as UTF-8 straight into
    // room for the longest outcome, lone surrogates as U+FFFD.
    std::size_t length = JS_GetStringLength(string);
    // One UTF-16 unit needs at most three bytes, and a surrogate pair takes four for its two
    // units, so the partial encoder never runs out of room.
    std::string out(length * 3, '\0');
    auto converted = JS_EncodeStringToUTF8BufferPartial(cx, string, mozilla::Span<char>(out.data(), out.size()));
    if (!converted)
        return {};
    // The pair holds units read, then bytes written; the second is the real length.
    out.resize(mozilla::Get<1>(*converted));
    // 5000 ASCII characters reserve 15000 bytes and use a third, so the rest is given back; short
    // texts keep their slack.
    if (out.capacity() > 4096 && out.capacity() > 2 * out.size())
        out.shrink_to_fit();
    return out;
}

JSString* new_string(JSContext* cx, std::string_view text)
{
    // ASCII is Latin-1 as it stands, which the engine keeps one byte a character.
    if (is_ascii(text))
        return JS_NewStringCopyN(cx, text.data(), text.size());
    // JS_NewStringCopyN would take each byte as a Latin-1 character and turn "é" into two.
    auto units = utf8_to_utf16(text);
    return JS_NewUCStringCopyN(cx, units.data(), units.size());
}

// Int and Float follow how the engine stores the number, not its type in script: 1.5 and -0 are
// Float.
Kind kind_of(JSContext* cx, JS::HandleValue value)
{
    if (value.isUndefined())
        return Kind::Undefined;
    if (value.isNull())
        return Kind::Null;
    if (value.isBoolean())
        return Kind::Bool;
    if (value.isInt32())
        return Kind::Int;
    if (value.isDouble())
        return Kind::Float;
    if (value.isString())
        return Kind::String;
    if (value.isSymbol())
        return Kind::Symbol;
    if (value.isBigInt())
        return Kind::BigInt;
    // toObject is valid only because every primitive type has returned above.
    JS::RootedObject object(cx, &value.toObject());
    bool is_array = false;
    // A failed check counts as not an array, and its exception is cleared so that it does not
    // surface in a later, unrelated call.
    if (!JS::IsArrayObject(cx, object, &is_array))
        JS_ClearPendingException(cx);
    if (is_array)
        return Kind::Array;
    if (JS::IsCallable(object))
        return Kind::Function;
    return Kind::Object;
}

std::string conversion_text(Kind found, std::string_view wanted)
{
    return fmt::format("Error converting from js '{}' into type '{}'", kind_name(found), wanted);
}

// Only booleans, numbers and strings carry their content over; for the rest, kind is all that is
// filled in.
Value to_value(JSContext* cx, JS::HandleValue value)
{
    Value out;
    out.kind = kind_of(cx, value);
    if (value.isBoolean())
        out.boolean = value.toBoolean();
    else if (value.isNumber())
        out.number = value.toNumber();
    else if (value.isString())
        out.text = string_to_utf8(cx, value.toString());
    return out;
}

std::string_view kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Undefined: return "undefined";
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Symbol: return "symbol";
    case Kind::BigInt: return "big_int";
    case Kind::Array: return "array";
    case Kind::Function: return "function";
    case Kind::Object: return "object";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

} // namespace jsrt
