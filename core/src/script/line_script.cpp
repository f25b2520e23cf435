/*
 * Turns the environment into script limits and builds a line's JavaScript machine from them.
 * create_line_script copies the limits out of the engine's settings part, so those must be set
 * before it runs. It hands the machine callbacks for module lookup and for both limits, then adds
 * the `__fw` host object. The callbacks reach the module table and the heap record through the
 * LineScript that owns the machine.
 */
#include "script/line_script.hpp"

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/try.hpp"
#include "script/host_functions.hpp"
#include "lines/line_engine.hpp"

#include <fmt/format.h>


ScriptSettings read_script_settings()
{
    ScriptSettings settings;
    settings.call_limit = millis_setting("FW_SCRIPT_CALL_LIMIT_MS", settings.call_limit);
    // The cast comes before the shift, so the multiplication by 1048576 is done in size_t: 4095
    // MiB gives 4293918720 bytes, more than a signed 32-bit int holds. With no usable setting the
    // default of 512 MiB stays.
    if (auto mib = number_setting("FW_SCRIPT_HEAP_LIMIT_MB", 16, 4095))
        settings.heap_limit = static_cast<std::size_t>(*mib) << 20;
    return settings;
}

ScriptSettings& script_settings(LineEngine& engine)
{
    return engine.part<ScriptSettings>();
}

const ScriptSettings& script_settings(const LineEngine& engine)
{
    return engine.part<ScriptSettings>();
}

std::expected<std::unique_ptr<LineScript>, std::string> create_line_script(const std::shared_ptr<LineEngine>& engine)
{
    auto script = std::make_unique<LineScript>();
    // The callbacks keep this plain pointer. It stays valid when the unique_ptr is returned, since
    // only the pointer moves and not the LineScript.
    LineScript* raw = script.get();
    auto limit = script_settings(*engine).call_limit;
    std::uint32_t id = engine->id;

    jsrt::MachineOptions options;
    options.call_limit = limit;
    options.modules.resolve = [](std::string_view base, std::string_view specifier) { return resolve_module_name(base, specifier); };
    options.modules.source = [raw](std::string_view name) { return module_source(name, raw->memory); };
    options.modules.fixed = [](std::string_view name) { return embedded_module_source(name).has_value(); };
    options.after_cut = { "__host", "recover" };
    options.on_interrupt = [id, limit] {
        log_line("warn", fmt::format("[Line {}] Mã JS của game chạy quá {} ms nên đã bị ngắt (line vẫn chạy tiếp)", id, limit.count()));
    };
    options.heap_limit = script_settings(*engine).heap_limit;
    // The MiB figure for the log is taken from options.heap_limit at this moment, so the limit
    // must be assigned first.
    options.on_out_of_memory = [raw, id, mib = options.heap_limit >> 20] {
        log_line("warn", fmt::format("[Line {}] Mã JS của game dùng hết {} MiB bộ nhớ được phép nên lệnh đó bị lỗi (line vẫn chạy tiếp)", id, mib));
        raw->heap_exhausted.push_back(std::chrono::steady_clock::now());
        // Keeps the newest eight times, so a game that fails over and over cannot make the list
        // grow.
        if (raw->heap_exhausted.size() > 8)
            raw->heap_exhausted.pop_front();
    };
    auto machine = jsrt::Machine::create(std::move(options));
    FW_TRY(machine);
    script->machine = std::move(*machine);

    auto installed = script->machine->install_host_object("__fw", host_function_rows(engine));
    FW_TRY(installed);
    return script;
}
