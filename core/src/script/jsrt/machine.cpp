// The machine: the engine's start, one context per line with its realm, the calls
// from the core into the script and the span the watchdog times.
#include "script/jsrt/engine.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>
#include <utility>

#include <malloc.h>
#include <unistd.h>

namespace jsrt {

namespace {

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
// Set inside the call_once below, read-only afterwards.
JSRuntime* parent_runtime = nullptr;
std::once_flag engine_once;
// Set by start_engine_early before any other thread exists, read-only afterwards.
std::shared_future<void> early_start;

const JSClass global_class = { "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr };

std::int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double memory_count(JSContext* cx, JS::HandleObject info, const char* name)
{
    JS::RootedValue value(cx);
    if (!JS_GetProperty(cx, info, name, &value)) {
        JS_ClearPendingException(cx);
        return 0;
    }
    return value.isNumber() ? value.toNumber() : 0;
}

// Arrays' elements, strings' characters and buffers live outside the collected heap,
// where the engine's own limit does not reach; the watchdog's regular looks let the
// machine count what it holds.
double held_bytes(Machine::State& state)
{
    if (!state.memory_info)
        return 0;
    JSContext* cx = state.cx;
    JS::RootedObject info(cx, *state.memory_info);
    return memory_count(cx, info, "gcBytes") + memory_count(cx, info, "mallocBytes");
}

bool on_interrupt_check(JSContext* cx)
{
    auto* state = static_cast<Machine::State*>(JS_GetContextPrivate(cx));
    if (!state)
        return true;
    if (state->terminating)
        return false;
    auto limit = static_cast<double>(state->options.heap_limit);
    // The call that sets the script's state back after a cut only undoes marks; it must
    // not fail for the memory that the cut call left behind.
    bool counts = state->depth > 0 && !state->setting_back;
    double held = counts ? held_bytes(*state) : 0;
    // The count takes in garbage, and memory that a finished load let go which the
    // engine's helper threads have not freed yet; a collection (which waits for those
    // threads) settles what is really held before the call is told it holds too much.
    if (held > limit && !state->heap_error_thrown) {
        JS_GC(cx);
        held = held_bytes(*state);
    }
    if (held > limit) {
        state->out_of_memory = true;
        // First as the engine's own out-of-memory error, which the call's promises and
        // handlers see while they unwind; a script that catches it and goes on taking
        // memory is stopped outright.
        if (!state->heap_error_thrown) {
            state->heap_error_thrown = true;
            state->held_at_error = held;
            JS_ReportOutOfMemory(cx);
            return false;
        }
        if (held > state->held_at_error + limit / 4) {
            state->heap_stop = true;
            state->terminating = true;
            return false;
        }
    }
    if (state->depth > 0 && state->interrupt_seq.load() == state->call_seq.load()) {
        state->terminating = true;
        return false; // an uncatchable stop: no catch or finally of the script runs
    }
    return true;
}

// Runs `undo` when the scope ends, unless dismissed first.
template<class Undo>
class ScopeGuard {
public:
    explicit ScopeGuard(Undo undo)
        : undo_(std::move(undo))
    {
    }
    ~ScopeGuard()
    {
        if (armed_)
            undo_();
    }
    void dismiss() { armed_ = false; }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    Undo undo_;
    bool armed_ = true;
};

void note_heap_exhausted(JSContext*, void* data)
{
    static_cast<Machine::State*>(data)->out_of_memory = true;
}

// A listener's fault must not end the call's unwinding, so it is logged instead.
void tell(const std::function<void()>& listener, const char* context)
{
    if (!listener)
        return;
    try {
        listener();
    } catch (...) {
        log_current_fault(context);
    }
}

// Runs the script's own clean-up after a cut, itself timed as a call. A clean-up that
// fails leaves the marks it should have undone, so it is logged.
void set_back_after_cut(Machine::State& state)
{
    auto const& hook = state.options.after_cut;
    if (hook.object.empty() || hook.function.empty() || state.setting_back)
        return;
    if (contains_nul(hook.object) || contains_nul(hook.function))
        return;
    state.setting_back = true;
    ScopeGuard done([&] { state.setting_back = false; });
    JSContext* cx = state.cx;
    Entry entry(state);
    JS::RootedObject global(cx, *state.global);
    JS::RootedValue object(cx), function(cx), result(cx);
    bool called = JS_GetProperty(cx, global, hook.object.c_str(), &object) && object.isObject();
    if (called) {
        JS::RootedObject holder(cx, &object.toObject());
        called = JS_GetProperty(cx, holder, hook.function.c_str(), &function) && function.isObject()
            && JS::IsCallable(&function.toObject()) && JS::Call(cx, object, function, JS::HandleValueArray::empty(), &result);
    }
    if (called)
        return;
    auto error = JS_IsExceptionPending(cx) || state.terminating ? take_error(state).text : std::string("không tìm thấy hàm dọn");
    try {
        log_line("warn", fmt::format("[JS] Không dọn lại được máy JS sau một lệnh bị ngắt: {}", error));
    } catch (...) {
        log_current_fault("Lỗi khi báo máy JS không dọn lại được");
    }
}

} // namespace

Entry::Entry(Machine::State& state)
    : state_(state)
{
    if (state_.depth++ == 0) {
        state_.out_of_memory = false;
        state_.heap_error_thrown = false;
        state_.call_seq.fetch_add(1);
        state_.call_started_ns.store(steady_ns());
    }
}

Entry::~Entry()
{
    if (--state_.depth > 0)
        return;
    state_.call_started_ns.store(0);
    // A call cut off never ran the script's own step back to the load it came from.
    state_.load = 0;
    // Taken first: the clean-up below is a call of its own, which starts afresh.
    bool ran_out = std::exchange(state_.out_of_memory, false);
    bool cut = std::exchange(state_.terminating, false);
    bool heap_stop = std::exchange(state_.heap_stop, false);
    if (cut) {
        JS_ClearPendingException(state_.cx);
        set_back_after_cut(state_);
    }
    if (ran_out) {
        // What the failed call took and left unreachable would otherwise count against
        // the limit until the engine collects by itself, failing the next calls too.
        JS_GC(state_.cx);
        tell(state_.options.on_out_of_memory, "Lỗi khi báo mã JS hết bộ nhớ");
    }
    if (cut && !heap_stop)
        tell(state_.options.on_interrupt, "Lỗi khi báo mã JS bị ngắt");
}

Held::Held() = default;
Held::Held(Held&&) noexcept = default;
Held& Held::operator=(Held&&) noexcept = default;
Held::~Held() = default;

namespace {

// The engine's own threshold for its first compiler.
constexpr std::uint32_t baseline_warm_up = 100;

// A context with the engine's library, decoded from `compiled` when that is given (the
// build's compiled form decodes in a small part of the time the parse takes), else
// parsed. Null when that fails.
JSContext* first_context(JS::SelfHostedCache compiled)
{
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx)
        return nullptr;
    // The engine's middle tier, the baseline interpreter, is built anew for every
    // context and by default sets up caches for code that has run ten times. At
    // start-up that is most of the core's own library, on every line at once, all of
    // it waiting on the process's memory-map lock. It is the road to the compilers
    // too (without it nothing is compiled), so it stays on but takes only code that
    // has run as often as the compilers want: a game's hot code. The setting is
    // process-wide, so it is made once here.
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER, baseline_warm_up);
    if (JS::InitSelfHostedCode(cx, compiled))
        return cx;
    JS_DestroyContext(cx);
    return nullptr;
}

void start_engine()
{
    engine_ready = JS_Init();
    if (!engine_ready)
        return;
    ::on_exit(end_process_at_exit, nullptr);
    JS::SetProcessBuildIdOp(process_build_id);
    // The first context starts the engine's helper threads. Made here, they and the
    // watchdog are children of main (or of the thread main started for this), not of a
    // line thread whose name they would carry until they rename themselves. Once it
    // exists, contexts may be made on any number of threads at the same time. It is made
    // on a thread of its own, which it outlives: a thread holds one context at a time,
    // and the thread that starts the engine may go on to make a line's.
    std::thread first_maker([] {
        auto prebuilt = prebuilt_self_hosted();
        JSContext* first = first_context(JS::SelfHostedCache(prebuilt.data(), prebuilt.size()));
        // A compiled library that does not decode after all is parsed in a fresh context.
        if (!first && !prebuilt.empty())
            first = first_context(nullptr);
        if (!first)
            return;
        // Kept for the whole run as the parent of every line's runtime: the lines then
        // share its compiled library and its permanent atoms instead of decoding and
        // building their own copies, which was most of the memory a line touched at
        // start. Nothing runs in it; it is never destroyed, as the engine is not.
        parent_runtime = JS_GetRuntime(first);
    });
    // Meanwhile, so that the lines do not wait for this thread's start as well.
    watchdog_start();
    first_maker.join();
}

} // namespace

void start_engine_early()
{
    if (early_start.valid())
        return;
    auto started = std::make_shared<std::promise<void>>();
    early_start = started->get_future().share();
    std::thread([started] {
        std::call_once(engine_once, start_engine);
        started->set_value();
    }).detach();
}

void init_engine()
{
    // A line must not start the engine itself while the early start is under way: the
    // helper threads would be its children and carry its name.
    if (early_start.valid()) {
        early_start.wait();
        return;
    }
    std::call_once(engine_once, start_engine);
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
    bool in_realm = false;
    // Takes back whatever of the set-up below was done when a step fails.
    ScopeGuard undo([&] {
        if (in_realm)
            JS::LeaveRealm(state->cx, state->previous_realm);
        state->global.reset();
        if (state->cx)
            JS_DestroyContext(state->cx);
    });
    state->cx = JS_NewContext(JS::DefaultHeapMaxBytes, parent_runtime);
    if (!state->cx)
        return std::unexpected("không tạo được ngữ cảnh JS");
    // One game must not take the memory of every line: past the limit, allocations fail
    // inside the script. The engine takes the limit as a 32-bit count.
    JS_SetGCParameter(state->cx, JSGC_MAX_BYTES,
        static_cast<std::uint32_t>(std::min<std::size_t>(state->options.heap_limit, 0xffffffff)));
    JS::SetOutOfMemoryCallback(state->cx, note_heap_exhausted, state.get());
    JS_SetNativeStackQuota(state->cx, state->options.stack_quota);
    JS::SetJobQueue(state->cx, &state->jobs);
    // A child runtime takes its parent's compiled library.
    if (!JS::InitSelfHostedCode(state->cx))
        return std::unexpected("không nạp được mã nền của máy JS");
    JSContext* cx = state->cx;
    JS_SetContextPrivate(cx, state.get());
    JS_AddInterruptCallback(cx, on_interrupt_check);
    install_module_hooks(JS_GetRuntime(cx));

    // The global's class makes each standard built-in when a script first reaches for
    // it; making them all up front took a millisecond and memory for ones no game uses.
    JS::RealmOptions realm_options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, realm_options));
    if (!global)
        return std::unexpected("không tạo được đối tượng toàn cục JS");
    state->global = std::make_unique<JS::PersistentRootedObject>(cx, global);
    state->previous_realm = JS::EnterRealm(cx, global);
    in_realm = true;
    JS::RootedObject memory_info(cx, js::gc::NewMemoryInfoObject(cx));
    if (!memory_info)
        return std::unexpected("không đọc được bộ nhớ của máy JS");
    state->memory_info = std::make_unique<JS::PersistentRootedObject>(cx, memory_info);
    watchdog_add(state.get(), state->options.call_limit);
    undo.dismiss();
    return std::unique_ptr<Machine>(new Machine(std::move(state)));
}

Machine::~Machine()
{
    watchdog_remove(state_.get());
    JSContext* cx = state_->cx;
    state_->jobs.jobs.clear();
    state_->modules.clear();
    state_->host_entries.clear();
    state_->memory_info.reset();
    JS::LeaveRealm(cx, state_->previous_realm);
    state_->global.reset();
    JS_DestroyContext(cx);
}

std::expected<Value, ScriptError> Machine::call(std::string_view object_name, std::string_view function_name, std::span<const CallArg> args)
{
    auto& state = *state_;
    JSContext* cx = state.cx;
    if (contains_nul(object_name) || contains_nul(function_name))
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

std::size_t Machine::held_bytes()
{
    return static_cast<std::size_t>(jsrt::held_bytes(*state_));
}

void Machine::collect_garbage()
{
    JS_GC(state_->cx);
}

void Machine::forget_modules(const std::function<bool(std::string_view name)>& which)
{
    auto forgotten = std::erase_if(state_->modules, [&](auto const& module) { return which(module.first); });
    if (forgotten == 0)
        return;
    // A shrinking collection also hands the emptied chunks back, instead of keeping them
    // for the next game, which may never come; the C library keeps what the collection
    // freed of its own (arrays' elements, strings' characters) until it is trimmed.
    JS::PrepareForFullGC(state_->cx);
    JS::NonIncrementalGC(state_->cx, JS::GCOptions::Shrink, JS::GCReason::API);
    ::malloc_trim(0);
}

} // namespace jsrt
