// The engine layer: context set-up, modules, host functions, calls, jobs and the
// watchdog. Every entry from the engine into our code (natives, hooks, the job
// queue) catches everything, so no C++ exception unwinds through engine frames.
#include "base/utf8.hpp"
#include "script/jsrt/jsrt.hpp"
#include "script/jsrt/watchdog.hpp"

// Rooted values register their own address with the context; g++ 12 takes that for a dangling pointer.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Modules.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SharedArrayBuffer.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/Utility.h>
#include <js/experimental/TypedData.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

namespace jsrt {

struct Args::Source {
    JSContext* cx;
    JS::CallArgs* args;
};

namespace {

inline constexpr std::string_view interrupted_text = "Mã JS chạy quá lâu nên đã bị ngắt";
inline constexpr std::string_view uncatchable_text = "Máy JS dừng lệnh mà không báo lỗi (có thể hết bộ nhớ)";

// Once the engine runs, a process must not return through the C++ runtime's static
// teardown: the engine's own statics crash there unless JS_ShutDown ran, and
// JS_ShutDown is unsafe while machines live on other threads (the core's line
// threads never stop before exit). So the process ends here, with its status.
void end_process_at_exit(int status, void*)
{
    std::fflush(nullptr);
    ::_exit(status);
}

bool engine_ready = false;
std::once_flag engine_once;

// The first contexts must not be created concurrently.
std::mutex& creation_lock()
{
    static std::mutex lock;
    return lock;
}

// ---- text ---------------------------------------------------------------------

std::string utf16_to_utf8(const char16_t* units, std::size_t count)
{
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// Invalid sequences become U+FFFD, so any bytes make a string.
std::u16string utf8_to_utf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t value = 0;
        auto length = decode_utf8_at(text, pos, value);
        if (length == 0) {
            out += u'\uFFFD';
            ++pos;
            continue;
        }
        if (value >= 0x10000) {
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

std::string string_to_utf8(JSContext* cx, JSString* string)
{
    if (!string)
        return {};
    std::size_t length = JS_GetStringLength(string);
    std::u16string units(length, u'\0');
    if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(units.data(), length), string)) {
        JS_ClearPendingException(cx);
        return {};
    }
    return utf16_to_utf8(units.data(), units.size());
}

JSString* new_string(JSContext* cx, std::string_view text)
{
    auto units = utf8_to_utf16(text);
    return JS_NewUCStringCopyN(cx, units.data(), units.size());
}

// ---- kinds --------------------------------------------------------------------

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
    JS::RootedObject object(cx, &value.toObject());
    bool is_array = false;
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

// ---- errors -------------------------------------------------------------------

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

// A thrown value as the user reads it: message and stack for objects, the text
// itself for strings, a short debug form for everything else.
std::string thrown_value_text(JSContext* cx, JS::HandleValue value)
{
    if (value.isString())
        return string_to_utf8(cx, value.toString());
    if (value.isObject()) {
        JS::RootedObject object(cx, &value.toObject());
        auto message = string_property(cx, object, "message").value_or("");
        auto stack = string_property(cx, object, "stack");
        if (stack && !stack->empty())
            return message + "\n" + *stack;
        return message;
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

// Errors of the compiler carry no stack because no script frame is running; give
// them one line in the engine's own frame form so that the place is shown.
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

// ---- job queue ----------------------------------------------------------------

class JobQueue final : public JS::JobQueue {
public:
    using Jobs = std::deque<std::unique_ptr<JS::PersistentRootedObject>>;

    JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject, JS::HandleObject) override
    {
        try {
            jobs.push_back(std::make_unique<JS::PersistentRootedObject>(cx, job));
            return true;
        } catch (...) {
            JS_ReportOutOfMemory(cx);
            return false;
        }
    }

    // Only the debugger machinery calls this; the line loop drains through Machine.
    void runJobs(JSContext* cx) override
    {
        while (!jobs.empty()) {
            JS::RootedObject job(cx, *jobs.front());
            jobs.pop_front();
            JS::RootedValue result(cx);
            JSAutoRealm realm(cx, job);
            if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &result))
                JS_ClearPendingException(cx);
        }
    }

    bool empty() const override { return jobs.empty(); }

    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override
    {
        auto saved = js::MakeUnique<Saved>(*this);
        if (!saved)
            JS_ReportOutOfMemory(cx);
        return saved;
    }

    Jobs jobs;

private:
    class Saved final : public SavedJobQueue {
    public:
        explicit Saved(JobQueue& owner)
            : owner_(owner)
            , jobs_(std::move(owner.jobs))
        {
            owner.jobs.clear();
        }
        ~Saved() override { owner_.jobs = std::move(jobs_); }

    private:
        JobQueue& owner_;
        Jobs jobs_;
    };
};

const JSClass global_class = { "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr };

std::int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

struct Held::Slot {
    Slot(JSContext* cx, JS::HandleValue value)
        : value(cx, value)
    {
    }
    JS::PersistentRootedValue value;
};

Held::Held() = default;
Held::Held(Held&&) noexcept = default;
Held& Held::operator=(Held&&) noexcept = default;
Held::~Held() = default;

struct HostEntry {
    Machine::State* state;
    std::string name;
    HostFunction function;
};

struct Machine::State : WatchedMachine {
    MachineOptions options;
    JobQueue jobs;
    std::unique_ptr<JS::PersistentRootedObject> global;
    JS::Realm* previous_realm = nullptr;
    std::unordered_map<std::string, std::unique_ptr<JS::PersistentRootedObject>> modules;
    std::deque<std::unique_ptr<HostEntry>> host_entries;
    int depth = 0;
    bool terminating = false; // the watchdog broke the running call; unwinding
};

namespace {

Machine::State& state_of(JSContext* cx)
{
    return *static_cast<Machine::State*>(JS_GetContextPrivate(cx));
}

// Marks one call from the core into the engine. The outermost one is what the
// watchdog times.
class Entry {
public:
    explicit Entry(Machine::State& state)
        : state_(state)
    {
        if (state_.depth++ == 0) {
            state_.call_seq.fetch_add(1);
            state_.call_started_ns.store(steady_ns());
        }
    }
    ~Entry()
    {
        if (--state_.depth > 0)
            return;
        state_.call_started_ns.store(0);
        if (!state_.terminating)
            return;
        state_.terminating = false;
        JS_ClearPendingException(state_.cx);
        if (state_.options.on_interrupt) {
            try {
                state_.options.on_interrupt();
            } catch (...) {
            }
        }
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    Machine::State& state_;
};

ScriptError take_error(Machine::State& state)
{
    JSContext* cx = state.cx;
    if (state.terminating) {
        JS_ClearPendingException(cx);
        return { std::string(interrupted_text), true };
    }
    if (!JS_IsExceptionPending(cx))
        return { std::string(uncatchable_text), false };
    JS::RootedValue thrown(cx);
    if (!JS_GetPendingException(cx, &thrown)) {
        JS_ClearPendingException(cx);
        return { std::string(uncatchable_text), false };
    }
    JS_ClearPendingException(cx);
    return { thrown_value_text(cx, thrown), false };
}

bool on_interrupt_check(JSContext* cx)
{
    auto* state = static_cast<Machine::State*>(JS_GetContextPrivate(cx));
    if (!state)
        return true;
    if (state->terminating)
        return false;
    if (state->depth > 0 && state->interrupt_seq.load() == state->call_seq.load()) {
        state->terminating = true;
        return false; // an uncatchable stop: no catch or finally of the script runs
    }
    return true;
}

std::string private_name(JSContext* cx, JS::HandleValue private_value)
{
    if (private_value.isString())
        return string_to_utf8(cx, private_value.toString());
    return {};
}

JSObject* compile_module(Machine::State& state, const std::string& name, std::string_view source)
{
    JSContext* cx = state.cx;
    JS::CompileOptions options(cx);
    options.setFileAndLine(name.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
        return nullptr;
    JS::RootedObject module(cx, JS::CompileModule(cx, options, text));
    if (!module) {
        give_compile_error_a_stack(cx);
        return nullptr;
    }
    JS::RootedString private_text(cx, new_string(cx, name));
    if (!private_text)
        return nullptr;
    JS::SetModulePrivate(module, JS::StringValue(private_text));
    state.modules[name] = std::make_unique<JS::PersistentRootedObject>(cx, module);
    return module;
}

JSObject* module_named(Machine::State& state, const std::string& name)
{
    if (auto known = state.modules.find(name); known != state.modules.end())
        return *known->second;
    auto source = state.options.modules.source(name);
    if (!source) {
        throw_error(state.cx, JSProto_Error, source.error());
        return nullptr;
    }
    return compile_module(state, name, *source);
}

JSObject* module_for_request(JSContext* cx, JS::HandleValue referencing_private, JS::HandleObject request)
{
    auto& state = state_of(cx);
    JS::RootedString specifier_string(cx, JS::GetModuleRequestSpecifier(cx, request));
    if (!specifier_string)
        return nullptr;
    auto base = private_name(cx, referencing_private);
    auto specifier = string_to_utf8(cx, specifier_string);
    auto name = state.options.modules.resolve(base, specifier);
    if (!name) {
        throw_error(cx, JSProto_Error, name.error());
        return nullptr;
    }
    return module_named(state, *name);
}

JSObject* resolve_hook(JSContext* cx, JS::HandleValue referencing_private, JS::HandleObject request)
{
    try {
        return module_for_request(cx, referencing_private, request);
    } catch (...) {
        JS_ReportOutOfMemory(cx);
        return nullptr;
    }
}

bool dynamic_import_hook(JSContext* cx, JS::HandleValue referencing_private, JS::HandleObject request, JS::HandleObject promise)
{
    try {
        JS::RootedObject module(cx, module_for_request(cx, referencing_private, request));
        if (!module || !JS::ModuleInstantiate(cx, module))
            return false; // the pending error rejects the import's promise
        JS::RootedValue evaluation(cx);
        if (!JS::ModuleEvaluate(cx, module, &evaluation))
            return false;
        JS::RootedObject evaluation_promise(cx);
        if (evaluation.isObject()) {
            evaluation_promise = &evaluation.toObject();
        } else {
            evaluation_promise = JS::CallOriginalPromiseResolve(cx, JS::UndefinedHandleValue);
            if (!evaluation_promise)
                return false;
        }
        return JS::FinishDynamicModuleImport(cx, evaluation_promise, referencing_private, request, promise);
    } catch (...) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
}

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
        JS::RootedObject array_buffer(cx, JS::NewArrayBuffer(cx, buffer->bytes.size()));
        if (!array_buffer)
            return false;
        if (!buffer->bytes.empty()) {
            JS::AutoCheckCannotGC nogc;
            bool shared = false;
            std::memcpy(JS::GetArrayBufferData(array_buffer, &shared, nogc), buffer->bytes.data(), buffer->bytes.size());
        }
        args.rval().setObject(*array_buffer);
    }
    return true;
}

bool host_native(JSContext* cx, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* entry = static_cast<HostEntry*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
    auto& state = *entry->state;
    HostResult result;
    try {
        Args::Source source { cx, &args };
        result = entry->function(Args(&source));
    } catch (std::exception const& fault) {
        if (!state.terminating)
            throw_error(cx, JSProto_Error, fmt::format("Lỗi trong hàm lõi {}: {}", entry->name, fault.what()));
        return false;
    } catch (...) {
        if (!state.terminating)
            throw_error(cx, JSProto_Error, fmt::format("Lỗi trong hàm lõi {}", entry->name));
        return false;
    }
    // A nested call that the watchdog broke keeps unwinding through this frame.
    if (state.terminating)
        return false;
    try {
        return set_result(cx, args, result);
    } catch (...) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
}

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

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

} // namespace

std::size_t Args::size() const
{
    return source_->args->length();
}

Kind Args::kind(std::size_t index) const
{
    JS::RootedValue value(source_->cx, source_->args->get(static_cast<unsigned>(index)));
    return kind_of(source_->cx, value);
}

std::string Args::text(std::size_t index) const
{
    auto value = source_->args->get(static_cast<unsigned>(index));
    return value.isString() ? string_to_utf8(source_->cx, value.toString()) : std::string();
}

double Args::number(std::size_t index) const
{
    auto value = source_->args->get(static_cast<unsigned>(index));
    return value.isNumber() ? value.toNumber() : std::nan("");
}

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
        JS::RootedObject buffer(cx, JS_GetArrayBufferViewBuffer(cx, object, &shared));
        if (!buffer) {
            JS_ClearPendingException(cx);
            return std::nullopt;
        }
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
    return "unknown";
}

void init_engine()
{
    std::call_once(engine_once, [] {
        engine_ready = JS_Init();
        if (!engine_ready)
            return;
        ::on_exit(end_process_at_exit, nullptr);
        // The first context starts the engine's helper threads. Made here, they and the
        // watchdog are children of the caller (main), not of a line thread whose name
        // they would carry until they rename themselves.
        std::lock_guard guard(creation_lock());
        if (JSContext* first = JS_NewContext(JS::DefaultHeapMaxBytes))
            JS_DestroyContext(first);
        watchdog_start();
    });
}

Machine::Machine(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

std::expected<std::unique_ptr<Machine>, std::string> Machine::create(MachineOptions options)
{
    init_engine();
    if (!engine_ready)
        return std::unexpected("không khởi động được bộ máy JS");
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    {
        std::lock_guard guard(creation_lock());
        state->cx = JS_NewContext(JS::DefaultHeapMaxBytes);
        if (!state->cx)
            return std::unexpected("không tạo được ngữ cảnh JS");
        JSContext* cx = state->cx;
        // The heap grows as the game needs; only the stack is bounded.
        JS_SetGCParameter(cx, JSGC_MAX_BYTES, 0xffffffff);
        JS_SetNativeStackQuota(cx, state->options.stack_quota);
        JS::SetJobQueue(cx, &state->jobs);
        if (!JS::InitSelfHostedCode(cx)) {
            JS_DestroyContext(cx);
            return std::unexpected("không nạp được mã nền của máy JS");
        }
    }
    JSContext* cx = state->cx;
    JS_SetContextPrivate(cx, state.get());
    JS_AddInterruptCallback(cx, on_interrupt_check);
    JSRuntime* runtime = JS_GetRuntime(cx);
    JS::SetModuleResolveHook(runtime, resolve_hook);
    JS::SetModuleDynamicImportHook(runtime, dynamic_import_hook);

    JS::RealmOptions realm_options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, realm_options));
    if (!global) {
        JS_DestroyContext(cx);
        return std::unexpected("không tạo được đối tượng toàn cục JS");
    }
    state->global = std::make_unique<JS::PersistentRootedObject>(cx, global);
    state->previous_realm = JS::EnterRealm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) {
        JS::LeaveRealm(cx, state->previous_realm);
        state->global.reset();
        JS_DestroyContext(cx);
        return std::unexpected("không dựng được các lớp chuẩn của JS");
    }
    watchdog_add(state.get(), state->options.call_limit);
    return std::unique_ptr<Machine>(new Machine(std::move(state)));
}

Machine::~Machine()
{
    watchdog_remove(state_.get());
    JSContext* cx = state_->cx;
    state_->jobs.jobs.clear();
    state_->modules.clear();
    state_->host_entries.clear();
    JS::LeaveRealm(cx, state_->previous_realm);
    state_->global.reset();
    JS_DestroyContext(cx);
}

std::expected<void, std::string> Machine::install_host_object(std::string_view global_name, std::vector<HostRow> rows)
{
    auto& state = *state_;
    JSContext* cx = state.cx;
    Entry entry(state);
    JS::RootedObject object(cx, JS_NewPlainObject(cx));
    if (!object)
        return std::unexpected(take_error(state).text);
    for (auto& row : rows) {
        if (has_nul(row.name))
            return std::unexpected("tên hàm có ký tự NUL");
        state.host_entries.push_back(std::make_unique<HostEntry>(HostEntry { &state, row.name, std::move(row.function) }));
        HostEntry* host = state.host_entries.back().get();
        JSFunction* function = js::NewFunctionWithReserved(cx, host_native, 0, 0, host->name.c_str());
        if (!function)
            return std::unexpected(take_error(state).text);
        JS::RootedObject function_object(cx, JS_GetFunctionObject(function));
        js::SetFunctionNativeReserved(function_object, 0, JS::PrivateValue(host));
        if (!JS_DefineProperty(cx, object, host->name.c_str(), function_object, JSPROP_ENUMERATE))
            return std::unexpected(take_error(state).text);
    }
    std::string name(global_name);
    if (has_nul(name))
        return std::unexpected("tên đối tượng có ký tự NUL");
    JS::RootedValue value(cx, JS::ObjectValue(*object));
    JS::RootedObject global(cx, *state.global);
    if (!JS_SetProperty(cx, global, name.c_str(), value))
        return std::unexpected(take_error(state).text);
    return {};
}

std::expected<Held, ScriptError> Machine::eval_module(std::string_view name_view, std::string_view source)
{
    auto& state = *state_;
    JSContext* cx = state.cx;
    if (has_nul(name_view))
        return std::unexpected(ScriptError { "Tên module có ký tự NUL" });
    Entry entry(state);
    std::string name(name_view);
    JS::RootedObject module(cx, compile_module(state, name, source));
    if (!module)
        return std::unexpected(take_error(state));
    if (!JS::ModuleInstantiate(cx, module))
        return std::unexpected(take_error(state));
    JS::RootedValue evaluation(cx);
    if (!JS::ModuleEvaluate(cx, module, &evaluation))
        return std::unexpected(take_error(state));
    if (evaluation.isObject()) {
        JS::RootedObject promise(cx, &evaluation.toObject());
        if (JS::IsPromiseObject(promise) && JS::GetPromiseState(promise) == JS::PromiseState::Rejected) {
            JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
            return std::unexpected(ScriptError { thrown_value_text(cx, reason) });
        }
    }
    JS::RootedObject name_space(cx, JS::GetModuleNamespace(cx, module));
    if (!name_space)
        return std::unexpected(take_error(state));
    JS::RootedValue exported(cx);
    // A default export still waiting on top-level await reads as missing.
    if (!JS_GetProperty(cx, name_space, "default", &exported)) {
        JS_ClearPendingException(cx);
        exported.setUndefined();
    }
    if (exported.isUndefined())
        exported.setObject(*name_space);
    Held held;
    held.slot_ = std::make_unique<Held::Slot>(cx, exported);
    return held;
}

std::expected<Value, ScriptError> Machine::call(std::string_view object_name, std::string_view function_name, std::span<const CallArg> args)
{
    auto& state = *state_;
    JSContext* cx = state.cx;
    if (has_nul(object_name) || has_nul(function_name))
        return std::unexpected(ScriptError { "Tên hàm có ký tự NUL" });
    Entry entry(state);
    JS::RootedObject global(cx, *state.global);
    JS::RootedValue host(cx);
    if (!JS_GetProperty(cx, global, std::string(object_name).c_str(), &host))
        return std::unexpected(take_error(state));
    if (!host.isObject())
        return std::unexpected(ScriptError { conversion_text(kind_of(cx, host), "object") });
    JS::RootedObject host_object(cx, &host.toObject());
    JS::RootedValue function(cx);
    if (!JS_GetProperty(cx, host_object, std::string(function_name).c_str(), &function))
        return std::unexpected(take_error(state));
    if (!function.isObject() || !JS::IsCallable(&function.toObject()))
        return std::unexpected(ScriptError { conversion_text(kind_of(cx, function), "function") });

    JS::RootedValueVector argv(cx);
    for (auto const& arg : args) {
        JS::RootedValue value(cx);
        if (auto* text = std::get_if<std::string>(&arg)) {
            JSString* string = new_string(cx, *text);
            if (!string)
                return std::unexpected(take_error(state));
            value.setString(string);
        } else if (auto* number = std::get_if<double>(&arg)) {
            value.setNumber(*number);
        } else if (auto* flag = std::get_if<bool>(&arg)) {
            value.setBoolean(*flag);
        } else {
            const Held& held = std::get<std::reference_wrapper<const Held>>(arg).get();
            if (held.slot_)
                value.set(held.slot_->value);
        }
        if (!argv.append(value))
            return std::unexpected(take_error(state));
    }
    JS::RootedValue result(cx);
    if (!JS::Call(cx, host, function, argv, &result))
        return std::unexpected(take_error(state));
    return to_value(cx, result);
}

Value Machine::read(const Held& held)
{
    JSContext* cx = state_->cx;
    if (!held.slot_)
        return {};
    JS::RootedValue value(cx, held.slot_->value);
    return to_value(cx, value);
}

bool Machine::has_pending_jobs() const
{
    return !state_->jobs.jobs.empty();
}

void Machine::drain_jobs(const std::function<void(const ScriptError&)>& on_failure)
{
    auto& state = *state_;
    JSContext* cx = state.cx;
    if (state.jobs.jobs.empty())
        return;
    Entry entry(state); // one span for the watchdog, so an endless chain of jobs is broken too
    while (!state.jobs.jobs.empty()) {
        JS::RootedObject job(cx, *state.jobs.jobs.front());
        state.jobs.jobs.pop_front();
        JS::RootedValue result(cx);
        if (JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &result))
            continue;
        auto error = take_error(state);
        if (error.interrupted) {
            state.jobs.jobs.clear();
            return;
        }
        if (on_failure) {
            try {
                on_failure(error);
            } catch (...) {
            }
        }
    }
}

void Machine::collect_garbage()
{
    JS_GC(state_->cx);
}

} // namespace jsrt
