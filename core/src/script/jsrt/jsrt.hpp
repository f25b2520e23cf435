#pragma once
// The one door to the JavaScript engine. Nothing in this header names an engine
// type, so the rest of the core never sees the engine's headers (they bring their
// own copy of ICU's headers, which must not meet the system's).
//
// A Machine belongs to the thread that created it and is used only there. Calls
// into the script come back as plain values or as a ScriptError whose text is
// ready to show; no C++ exception ever travels through the engine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jsrt {

// Starts the engine for the whole process. Safe to call many times, from any thread;
// after start_engine_early it waits for that start to end.
void init_engine();
// Starts the engine on a thread of its own, so that the servers listen while it gets
// ready. Called by main before any other thread exists.
void start_engine_early();

// A module of the core whose compiled form the build makes beforehand.
struct ModuleText {
    std::string name;
    std::string_view source;
};
// Starts the engine in this process, compiles its library and the modules, and gives
// the compiled forms as one block of bytes. The engine cannot start again afterwards,
// so only the build's own tool calls this.
std::expected<std::vector<std::uint8_t>, std::string> compile_prebuilt_code(std::span<const ModuleText> modules);
// Lets the engine's start and every machine decode what `code` holds instead of
// compiling it; only the first code given is taken, and code made for another build of
// the engine is left unused. The engine's library is taken only when this comes before
// the engine starts. `code` must stay until exit. Gives whether it is the code in use.
bool use_prebuilt_code(std::span<const std::uint8_t> code);
// What the build compiled (core/tools/prebuilt_code.cpp), in the source it generates
// for the programs that link it; empty when the build could not compile it.
std::span<const std::uint8_t> prebuilt_code();

// The kinds of script values, as argument errors and conversion errors name them.
enum class Kind : std::uint8_t { Undefined, Null, Bool, Int, Float, String, Symbol, BigInt, Array, Function, Object };
std::string_view kind_name(Kind kind);

// The arguments of one host-function call. Valid only during that call.
class Args {
public:
    std::size_t size() const;
    Kind kind(std::size_t index) const; // Undefined past the end
    // The argument's text; meaningful when kind() is String. Lone surrogates become U+FFFD.
    std::string text(std::size_t index) const;
    // The argument's number; meaningful when kind() is Int or Float.
    double number(std::size_t index) const;
    // A string's UTF-8 bytes, the bytes a Uint8Array views, or all bytes of an
    // (Shared)ArrayBuffer; nothing for any other value or a detached buffer.
    std::optional<std::vector<std::uint8_t>> bytes(std::size_t index) const;
    // For a value the engine itself threw for memory, size or recursion, the text the
    // user reads; nothing for any other value (a script's own errors keep their words).
    std::optional<std::string> engine_error_text(std::size_t index) const;

    struct Source;
    explicit Args(const Source* source)
        : source_(source)
    {
    }

private:
    const Source* source_;
};

struct Undefined { };
struct ByteBuffer {
    std::vector<std::uint8_t> bytes; // arrives in the script as a new ArrayBuffer
};
struct TypeError {
    std::string message; // thrown into the script as a TypeError
};
using HostResult = std::variant<Undefined, bool, double, std::string, ByteBuffer, TypeError>;
using HostFunction = std::function<HostResult(const Args&)>;

struct HostRow {
    std::string name;
    HostFunction function;
};

struct ScriptError {
    // How a call was cut off without unwinding, so that none of the script's catch or
    // finally blocks ran: by the watchdog, since it ran too long, or because it went on
    // taking memory after it was told that it holds too much.
    enum class Cut : std::uint8_t { none, time, memory };

    std::string text;
    Cut cut = Cut::none;
};

// What a call that failed for the heap limit answers.
std::string out_of_memory_text(std::size_t heap_limit);

// A plain copy of what a call into the script gave back.
struct Value {
    Kind kind = Kind::Undefined;
    bool boolean = false;
    double number = 0;
    std::string text; // for strings
};

// A script value kept alive across calls. Must not outlive its Machine.
class Held {
public:
    Held();
    Held(Held&&) noexcept;
    Held& operator=(Held&&) noexcept;
    ~Held();
    struct Slot;

private:
    friend class Machine;
    std::unique_ptr<Slot> slot_;
};

using CallArg = std::variant<std::string, double, bool, std::reference_wrapper<const Held>>;

struct ModuleHooks {
    // (name of the importing module, specifier as written) -> module name, or the error message.
    std::function<std::expected<std::string, std::string>(std::string_view base, std::string_view specifier)> resolve;
    // module name -> source text, or the error message.
    std::function<std::expected<std::string, std::string>(std::string_view name)> source;
    // True for a module whose source is the same for every machine of the process (the
    // core's own); its compiled form is then kept once and decoded by every machine
    // that has the same source.
    std::function<bool(std::string_view name)> fixed;
};

struct MachineOptions {
    std::size_t stack_quota = 8 * 1024 * 1024;
    // One call into the script that runs longer than this is broken off.
    std::chrono::milliseconds call_limit { 10000 };
    ModuleHooks modules;
    // Told once for every call the watchdog broke, after the call has unwound.
    std::function<void()> on_interrupt;
    // The most the machine's heap may hold; an allocation past it fails in the script
    // as an out-of-memory error instead of taking the process's memory.
    std::size_t heap_limit = std::size_t(512) << 20;
    // Told once for every call during which the heap ran out, after the call has
    // unwound (whether or not the script caught the error).
    std::function<void()> on_out_of_memory;
    // Called as globalThis[object][function]() right after a call was cut off, before
    // anything else runs: what the script keeps across calls and sets back in its
    // finally blocks is left half-changed otherwise. Nothing is called while empty.
    struct { std::string object, function; } after_cut;
};

class Machine {
public:
    // Builds the context with its job queue, module hooks and watchdog on the calling thread.
    static std::expected<std::unique_ptr<Machine>, std::string> create(MachineOptions options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Creates an empty object, adds a native function per row in order and stores the
    // object as the global `global_name`. The first failure stops and is returned.
    std::expected<void, std::string> install_host_object(std::string_view global_name, std::vector<HostRow> rows);

    // Compiles `source` as a module named `name` (the name its imports resolve against),
    // links and evaluates it, a top-level await to its end (engine jobs run meanwhile, all
    // within one call's time limit). Gives the default export, or the namespace when that
    // is undefined; a module still waiting once no job is left fails.
    std::expected<Held, ScriptError> eval_module(std::string_view name, std::string_view source);

    // Calls globalThis[object][function](args...).
    std::expected<Value, ScriptError> call(std::string_view object, std::string_view function, std::span<const CallArg> args);

    Value read(const Held& held);

    // Which rules load the running code belongs to; 0 is the core's own code. A promise
    // job runs as the load that was running when it was queued, so a load's chains of
    // promises stay its own. `enter_load` gives the load it replaces.
    std::uint64_t load() const;
    std::uint64_t enter_load(std::uint64_t load);
    // The loads that may still run (0 for none): the jobs of every other load are dropped,
    // those queued now and those it queues later, so nothing of an ended load runs.
    void set_live_loads(std::uint64_t running, std::uint64_t staged);

    bool has_pending_jobs() const;
    // Runs engine jobs until none is left. Each job that throws is reported; a job that
    // is cut off drops the rest of the queue, so an endless chain ends too, and gives
    // how it was cut.
    ScriptError::Cut drain_jobs(const std::function<void(const ScriptError&)>& on_failure);

    // Forces a full collection; tests use it to prove that held values stay rooted.
    void collect_garbage();
    // What the heap holds as its limit counts it: the collected things and the memory
    // they own, garbage not yet collected included.
    std::size_t held_bytes();

    // The machine keeps every module it compiled under its name, so that an import of
    // the same name finds the same module. Forgets those `which` names, so that the
    // collector takes them (with all they hold) once nothing else reaches them, and
    // collects, giving what they held back to the system. A name forgotten and imported
    // again is compiled and evaluated afresh.
    void forget_modules(const std::function<bool(std::string_view name)>& which);

    struct State;

private:
    explicit Machine(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace jsrt
