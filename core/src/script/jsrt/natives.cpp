// Host functions: the native behind every row of a host object, its arguments and
// its result, and the object that carries the rows.
#include "script/jsrt/engine.hpp"

#include <cmath>
#include <cstring>

namespace jsrt {

namespace {

// Returns false only after a failed step, so host_native can hand the result straight to the
// engine, where true means rval is set and false means the call failed.
bool set_result(JSContext* cx, JS::CallArgs& args, HostResult& result)
{
    if (auto* error = std::get_if<TypeError>(&result)) {
        throw_error(cx, JSProto_TypeError, error->message);
        return false;
    }
    if (std::holds_alternative<Undefined>(result)) {
        args.rval().setUndefined();
    } else if (auto* flag = std::get_if<bool>(&result)) {
        args.rval().setBoolean(*flag);
    } else if (auto* number = std::get_if<double>(&result)) {
        args.rval().setNumber(*number);
    } else if (auto* text = std::get_if<std::string>(&result)) {
        JSString* string = new_string(cx, *text);
        if (!string)
            return false;
        args.rval().setString(string);
    } else if (auto* buffer = std::get_if<ByteBuffer>(&result)) {
        // Making the buffer allocates and may start a collection, so the new object is rooted
        // before anything else happens.
        JS::RootedObject array_buffer(cx, JS::NewArrayBuffer(cx, buffer->bytes.size()));
        if (!array_buffer)
            return false;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!buffer->bytes.empty()) {
            // The data pointer is good only while no collection can move or free the storage, so
            // nothing in this scope may allocate on the engine's heap.
            JS::AutoCheckCannotGC nogc;
            bool shared = false;
            std::memcpy(JS::GetArrayBufferData(array_buffer, &shared, nogc), buffer->bytes.data(), buffer->bytes.size());
        }
        args.rval().setObject(*array_buffer);
    }
    return true;
}

// One native serves every row: the callee's reserved slot tells which entry to run. Both try
// blocks keep C++ exceptions from unwinding through the engine's own frames.
bool host_native(JSContext* cx, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* entry = static_cast<HostEntry*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
    auto& state = *entry->state;
    HostResult result;
    try {
        Args::Source source { cx, &args };
        result = entry->function(Args(&source));
    } catch (...) {
        // While terminating, no new error is raised: false with no exception pending ends the
        // script in a way that its own catch blocks cannot stop.
        if (!state.terminating)
            throw_current_fault(cx, "Lỗi trong hàm lõi", entry->name);
        return false;
    }
    // A nested call that the watchdog broke keeps unwinding through this frame.
    if (state.terminating)
        return false;
    // Converting text can allocate on the C++ side too, as new_string does for non-ASCII, so
    // bad_alloc can come from here.
    try {
        return set_result(cx, args, result);
    } catch (...) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
}

} // namespace

std::size_t Args::size() const
{
    return source_->args->length();
}

// An index past the last argument reads as undefined, here and in the other readers.
Kind Args::kind(std::size_t index) const
{
    JS::RootedValue value(source_->cx, source_->args->get(static_cast<unsigned>(index)));
    return kind_of(source_->cx, value);
}

// Nothing is coerced: the number 5 gives an empty string, just as a missing argument or "" does.
// Only kind() tells these apart.
std::string Args::text(std::size_t index) const
{
    auto value = source_->args->get(static_cast<unsigned>(index));
    return value.isString() ? string_to_utf8(source_->cx, value.toString()) : std::string();
}

// The string "5" gives NaN, and so does a missing argument; script passing NaN itself looks the
// same.
double Args::number(std::size_t index) const
{
    auto value = source_->args->get(static_cast<unsigned>(index));
    return value.isNumber() ? value.toNumber() : std::nan("");
}

// Copies the bytes, so the result stays good after script changes or frees the source. A string
// gives its UTF-8 bytes. Other views, such as Float32Array or DataView, and detached buffers give
// nullopt, while an empty buffer gives an empty vector.
std::optional<std::vector<std::uint8_t>> Args::bytes(std::size_t index) const
{
    JSContext* cx = source_->cx;
    JS::RootedValue value(cx, source_->args->get(static_cast<unsigned>(index)));
    if (value.isString()) {
        auto text = string_to_utf8(cx, value.toString());
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    if (!value.isObject())
        return std::nullopt;
    JS::RootedObject object(cx, &value.toObject());
    auto copy = [](const std::uint8_t* data, std::size_t length) {
        return data ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t>();
    };
    if (JS_IsUint8Array(object)) {
        bool shared = false;
        // Asking for the buffer may allocate one for a small array that keeps its data inline, so
        // it comes before the no-collection scope and before the data pointer is taken.
        JS::RootedObject buffer(cx, JS_GetArrayBufferViewBuffer(cx, object, &shared));
        if (!buffer) {
            JS_ClearPendingException(cx);
            return std::nullopt;
        }
        // A detached array has length zero and would otherwise pass for an empty one. The view may
        // also sit on a SharedArrayBuffer, which cannot be detached, hence the type test first.
        if (JS::IsArrayBufferObject(buffer) && JS::IsDetachedArrayBufferObject(buffer))
            return std::nullopt;
        JS::AutoCheckCannotGC nogc;
        std::size_t length = JS_GetTypedArrayByteLength(object);
        return copy(JS_GetUint8ArrayData(object, &shared, nogc), length);
    }
    if (JS::IsArrayBufferObject(object)) {
        if (JS::IsDetachedArrayBufferObject(object))
            return std::nullopt;
        JS::AutoCheckCannotGC nogc;
        bool shared = false;
        std::size_t length = JS::GetArrayBufferByteLength(object);
        return copy(JS::GetArrayBufferData(object, &shared, nogc), length);
    }
    if (JS::IsSharedArrayBufferObject(object)) {
        JS::AutoCheckCannotGC nogc;
        bool shared = false;
        std::size_t length = JS::GetSharedArrayBufferByteLength(object);
        return copy(JS::GetSharedArrayBufferData(object, &shared, nogc), length);
    }
    return std::nullopt;
}

std::optional<std::string> Args::engine_error_text(std::size_t index) const
{
    JS::RootedValue value(source_->cx, source_->args->get(static_cast<unsigned>(index)));
    // The qualifier is needed: inside this member the plain name would find the member itself.
    return jsrt::engine_error_text(state_of(source_->cx), value);
}

// The object reaches the global only after every row is in place, so a failure midway leaves no
// half-filled object visible to script.
std::expected<void, std::string> Machine::install_host_object(std::string_view global_name, std::vector<HostRow> rows)
{
    auto& state = *state_;
    JSContext* cx = state.cx;
    Entry entry(state);
    JS::RootedObject object(cx, JS_NewPlainObject(cx));
    if (!object)
        return std::unexpected(take_error(state).text);
    for (auto& row : rows) {
        // The engine takes the name as a C string, so "a\0b" would silently become "a".
        if (contains_nul(row.name))
            return std::unexpected("tên hàm có ký tự NUL");
        // The function keeps a raw pointer to its entry, so each entry has its own allocation,
        // which stays put as host_entries grows. Entries must outlive every function made from
        // them.
        state.host_entries.push_back(std::make_unique<HostEntry>(HostEntry { &state, row.name, std::move(row.function) }));
        HostEntry* host = state.host_entries.back().get();
        JSFunction* function = js::NewFunctionWithReserved(cx, host_native, 0, 0, host->name.c_str());
        if (!function)
            return std::unexpected(take_error(state).text);
        JS::RootedObject function_object(cx, JS_GetFunctionObject(function));
        // The collector does not trace a private value, so this slot does not keep the entry
        // alive.
        js::SetFunctionNativeReserved(function_object, 0, JS::PrivateValue(host));
        if (!JS_DefineProperty(cx, object, host->name.c_str(), function_object, JSPROP_ENUMERATE))
            return std::unexpected(take_error(state).text);
    }
    std::string name(global_name);
    if (contains_nul(name))
        return std::unexpected("tên đối tượng có ký tự NUL");
    JS::RootedValue value(cx, JS::ObjectValue(*object));
    JS::RootedObject global(cx, *state.global);
    if (!JS_SetProperty(cx, global, name.c_str(), value))
        return std::unexpected(take_error(state).text);
    return {};
}

} // namespace jsrt
