#pragma once
// What the units of the engine layer share: the engine's headers, the machine's
// state and the helpers between text, errors, jobs, modules and natives. Only the
// engine layer's own sources include this; everything else sees jsrt.hpp.
//
// Every entry from the engine into our code (natives, hooks, the job queue) catches
// everything, so no C++ exception unwinds through engine frames.
#include "base/text.hpp"
#include "script/jsrt/jsrt.hpp"
#include "script/jsrt/watchdog.hpp"

// Rooted values register their own address with the context; g++ 12 takes that for a dangling pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/BuildId.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/Modules.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SharedArrayBuffer.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/Utility.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>
#pragma GCC diagnostic pop

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace jsrt {

struct Args::Source {
    JSContext* cx;
    JS::CallArgs* args;
};

struct Held::Slot {
    Slot(JSContext* cx, JS::HandleValue value)
        : value(cx, value)
    {
    }
    JS::PersistentRootedValue value;
};

// ---- text (text.cpp) ----------------------------------------------------------

// Lone surrogates become U+FFFD.
std::string string_to_utf8(JSContext* cx, JSString* string);
// Invalid UTF-8 becomes U+FFFD, so any bytes make a string. Null when the engine is out of memory.
JSString* new_string(JSContext* cx, std::string_view text);

Kind kind_of(JSContext* cx, JS::HandleValue value);
std::string conversion_text(Kind found, std::string_view wanted);
Value to_value(JSContext* cx, JS::HandleValue value);

// ---- job queue (job_queue.cpp) ------------------------------------------------

class JobQueue final : public JS::JobQueue {
public:
    struct Job {
        std::uint64_t load; // the rules load that was running when the job was queued
        std::unique_ptr<JS::PersistentRootedObject> function;
    };
    using Jobs = std::deque<Job>;

    JSObject* getIncumbentGlobal(JSContext* cx) override;
    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job, JS::HandleObject allocation_site,
        JS::HandleObject incumbent_global) override;
    // Only the debugger machinery calls this; the line loop drains through Machine.
    void runJobs(JSContext* cx) override;
    bool empty() const override;
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;

    Jobs jobs;

private:
    class Saved;
};

// ---- the machine (machine.cpp) ------------------------------------------------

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
    bool out_of_memory = false; // the heap ran out during the running call
    bool heap_error_thrown = false; // the running call was told once that it holds too much
    double held_at_error = 0;       // what it held then
    bool heap_stop = false;         // and then broken, since it went on
    bool setting_back = false;      // the script's own state is being set back after a cut
    // The engine's own counts of the machine's heap, both the collected part and the
    // malloc memory that its things own (the limit above bounds only the first).
    std::unique_ptr<JS::PersistentRootedObject> memory_info;
    std::uint64_t load = 0; // the rules load the running code belongs to; 0 is the core's own
    std::array<std::uint64_t, 2> live_loads {}; // the running load and the staged one

    bool load_ended(std::uint64_t which) const { return which != 0 && which != live_loads[0] && which != live_loads[1]; }
};

// Runs the first waiting job as the load that queued it (job_queue.cpp); a job of a load
// that has ended is dropped unrun. False when the job threw: its error is pending.
bool run_first_job(Machine::State& state);

inline Machine::State& state_of(JSContext* cx)
{
    return *static_cast<Machine::State*>(JS_GetContextPrivate(cx));
}

// Marks one call from the core into the engine. The outermost one is what the
// watchdog times.
class Entry {
public:
    explicit Entry(Machine::State& state);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    Machine::State& state_;
};

// ---- errors (errors.cpp) ------------------------------------------------------

// Leaves a new error of the class `key` pending; nothing when even that fails.
void throw_error(JSContext* cx, JSProtoKey key, std::string_view message);

// For catch blocks at the engine's door: the fault being handled becomes a pending
// Error that reads "`context` `subject`: the fault's own text". Never throws.
void throw_current_fault(JSContext* cx, std::string_view context, std::string_view subject = {}) noexcept;

// For catch blocks around the line's own callbacks, which run outside any engine frame
// and must not unwind into it: logs "[LỖI] `context`: the fault's own text". Never throws.
void log_current_fault(std::string_view context) noexcept;

std::optional<std::string> string_property(JSContext* cx, JS::HandleObject object, const char* name);

// A thrown value as the user reads it: message and stack for objects, the text
// itself for strings, a short debug form for everything else.
std::string thrown_value_text(JSContext* cx, JS::HandleValue value);

// The user's text of a value that the engine itself threw for memory, size or
// recursion; nothing for any other value, whose own text stands.
std::optional<std::string> engine_error_text(Machine::State& state, JS::HandleValue value);

// Errors of the compiler carry no stack because no script frame is running; gives
// them one line in the engine's own frame form so that the place is shown.
void give_compile_error_a_stack(JSContext* cx);

// A value the script threw (or a promise's rejection reason) as the error of the call.
ScriptError thrown_error(Machine::State& state, JS::HandleValue thrown);
// Takes the pending exception (or the watchdog's stop) as the error of the call.
ScriptError take_error(Machine::State& state);

// ---- compiled forms made by the build (prebuilt.cpp) ----------------------------

// The id the engine stamps on every compiled form; the engine library's own build id.
bool process_build_id(JS::BuildIdCharVector* id);
// What every module is compiled with; a compiled form decodes only under the same options.
void set_module_compile_options(JS::CompileOptions& options, const char* name);
// Tells compiled forms of different sources for one module name apart.
std::uint64_t source_hash(std::string_view source);
// Empty when the build's code is not used.
std::span<const std::uint8_t> prebuilt_self_hosted();
// The build's compiled form of the fixed module `name`; empty unless it was made from `source`.
std::span<const std::uint8_t> prebuilt_module(std::string_view name, std::string_view source);

// ---- modules (modules.cpp) ----------------------------------------------------

void install_module_hooks(JSRuntime* runtime);
// Compiles and keeps `source` as the module `name`; null with the error pending.
JSObject* compile_module(Machine::State& state, const std::string& name, std::string_view source);

} // namespace jsrt
