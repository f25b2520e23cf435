// Modules: one record per name, kept until the machine is told to forget it, found
// through the line's own resolve and source hooks; static and dynamic imports alike.
#include "script/jsrt/engine.hpp"

#include <map>
#include <mutex>

namespace jsrt {

namespace {

constexpr std::string_view module_fault_text = "Lỗi khi nạp module";
constexpr std::string_view unfinished_module_text
    = "Module chưa chạy xong khi nạp: mã ở cấp ngoài cùng của nó còn chờ (await) một việc không xong được trong lúc nạp, như hẹn giờ hay lệnh gửi cho lõi";

std::string private_name(JSContext* cx, JS::HandleValue private_value)
{
    if (private_value.isString())
        return string_to_utf8(cx, private_value.toString());
    return {};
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
        throw_current_fault(cx, module_fault_text);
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
        throw_current_fault(cx, module_fault_text); // rejects the import's promise
        return false;
    }
}

// The compiled forms of the fixed modules, by name: written once by the first machine
// that compiles one, decoded by every later one (each gets its own copy of the source,
// so no engine object is shared between threads). Never removed; the set is small.
struct CompiledForm {
    std::uint64_t source_hash = 0;
    std::shared_ptr<const JS::TranscodeBuffer> bytes;
};

struct CompiledModules {
    std::mutex lock;
    std::map<std::string, CompiledForm, std::less<>> by_name;
};

CompiledModules& compiled_modules()
{
    static CompiledModules modules;
    return modules;
}

// Only for the source it was compiled from, like the build's compiled forms.
std::shared_ptr<const JS::TranscodeBuffer> compiled_form(const std::string& name, std::string_view source)
{
    auto hash = source_hash(source);
    auto& modules = compiled_modules();
    std::lock_guard guard(modules.lock);
    auto found = modules.by_name.find(name);
    if (found == modules.by_name.end() || found->second.source_hash != hash)
        return nullptr;
    return found->second.bytes;
}

void keep_compiled_form(JSContext* cx, const std::string& name, std::string_view source, JS::Stencil* stencil)
{
    auto bytes = std::make_shared<JS::TranscodeBuffer>();
    if (JS::EncodeStencil(cx, stencil, *bytes) != JS::TranscodeResult::Ok) {
        JS_ClearPendingException(cx); // the next machine simply compiles it again
        return;
    }
    auto& modules = compiled_modules();
    std::lock_guard guard(modules.lock);
    modules.by_name.try_emplace(name, CompiledForm { source_hash(source), std::move(bytes) });
}

JSObject* decode_module(JSContext* cx, const JS::CompileOptions& options, JS::TranscodeRange range)
{
    RefPtr<JS::Stencil> stencil;
    if (JS::DecodeStencil(cx, JS::DecodeOptions(options), range, getter_AddRefs(stencil)) != JS::TranscodeResult::Ok) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    return JS::InstantiateModuleStencil(cx, JS::InstantiateOptions(options), stencil);
}

// The module from the build's compiled form or from the one kept by an earlier machine;
// null (with nothing pending) when there is none or it does not decode, so that the
// caller compiles the source.
JSObject* decoded_module(JSContext* cx, const JS::CompileOptions& options, const std::string& name, std::string_view source)
{
    if (auto prebuilt = prebuilt_module(name, source); !prebuilt.empty())
        if (JSObject* module = decode_module(cx, options, JS::TranscodeRange(prebuilt.data(), prebuilt.size())))
            return module;
    auto bytes = compiled_form(name, source);
    if (!bytes)
        return nullptr;
    return decode_module(cx, options, JS::TranscodeRange(bytes->begin(), bytes->length()));
}

JSObject* compiled_module(Machine::State& state, const JS::CompileOptions& options, const std::string& name, std::string_view source)
{
    JSContext* cx = state.cx;
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
        return nullptr;
    bool fixed = state.options.modules.fixed && state.options.modules.fixed(name);
    if (!fixed)
        return JS::CompileModule(cx, options, text);
    if (JSObject* module = decoded_module(cx, options, name, source))
        return module;
    RefPtr<JS::Stencil> stencil = JS::CompileModuleScriptToStencil(cx, options, text);
    if (!stencil)
        return nullptr;
    keep_compiled_form(cx, name, source, stencil);
    return JS::InstantiateModuleStencil(cx, JS::InstantiateOptions(options), stencil);
}

// A module that awaits at its top level has run only up to its first await when the
// engine answers; the rest runs in promise jobs. Its exports are not all set before then,
// and what it throws later rejects the evaluation, so the load waits for the whole of
// it, within the same watchdog span as the evaluation itself. The jobs of whatever else
// waits in the queue run meanwhile, as the line loop would have run them next.
std::expected<void, ScriptError> run_jobs_until_settled(Machine::State& state, JS::HandleObject promise)
{
    std::optional<ScriptError> failed_job;
    while (JS::GetPromiseState(promise) == JS::PromiseState::Pending && !state.jobs.jobs.empty()) {
        if (run_first_job(state))
            continue;
        auto error = take_error(state);
        if (error.cut != ScriptError::Cut::none) {
            state.jobs.jobs.clear(); // as a cut drain does: the chain it broke must not go on
            return std::unexpected(std::move(error));
        }
        failed_job = std::move(error);
    }
    if (JS::GetPromiseState(promise) != JS::PromiseState::Pending)
        return {};
    // What the module still waits for comes only from the line's loop (a timer, a call of
    // the core answered later), which cannot run while the load holds the line.
    if (failed_job)
        return std::unexpected(std::move(*failed_job));
    return std::unexpected(ScriptError { std::string(unfinished_module_text) });
}

} // namespace

JSObject* compile_module(Machine::State& state, const std::string& name, std::string_view source)
{
    JSContext* cx = state.cx;
    JS::CompileOptions options(cx);
    set_module_compile_options(options, name.c_str());
    JS::RootedObject module(cx, compiled_module(state, options, name, source));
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

void install_module_hooks(JSRuntime* runtime)
{
    JS::SetModuleResolveHook(runtime, resolve_hook);
    JS::SetModuleDynamicImportHook(runtime, dynamic_import_hook);
}

std::expected<Held, ScriptError> Machine::eval_module(std::string_view name_view, std::string_view source)
{
    auto& state = *state_;
    JSContext* cx = state.cx;
    if (contains_nul(name_view))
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
        if (JS::IsPromiseObject(promise)) {
            if (auto settled = run_jobs_until_settled(state, promise); !settled)
                return std::unexpected(std::move(settled.error()));
            if (JS::GetPromiseState(promise) == JS::PromiseState::Rejected) {
                JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
                return std::unexpected(thrown_error(state, reason));
            }
        }
    }
    JS::RootedObject name_space(cx, JS::GetModuleNamespace(cx, module));
    if (!name_space)
        return std::unexpected(take_error(state));
    JS::RootedValue exported(cx);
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

} // namespace jsrt
