// The engine's own library and the core's fixed modules in compiled form, made when
// the program is built (tools/prebuilt_code.cpp) and decoded at start. Compiling the
// library is most of the engine's start, and every line waits for it.
//
// The compiled form only decodes in the engine build that made it, so it is marked
// with the engine library's own build id; a form from another build is not used.
#include "script/jsrt/engine.hpp"

#include <atomic>
#include <cstring>
#include <map>

#include <elf.h>
#include <link.h>

namespace jsrt {

namespace {

constexpr std::string_view magic = "fernwick prebuilt code 1";
// The engine wants its compiled forms at addresses that are a multiple of 4.
constexpr std::size_t section_alignment = 8;

std::string hex_text(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The GNU build id note among the program headers of one loaded object.
std::string note_build_id(const dl_phdr_info& object)
{
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        auto const& header = object.dlpi_phdr[i];
        if (header.p_type != PT_NOTE)
            continue;
        auto const* at = reinterpret_cast<const std::uint8_t*>(object.dlpi_addr + header.p_vaddr);
        auto const* end = at + header.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            auto const* name = at + sizeof note;
            auto const* description = name + ((note.n_namesz + 3) & ~3u);
            auto const* next = description + ((note.n_descsz + 3) & ~3u);
            if (next > end)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
                return hex_text({ description, note.n_descsz });
            at = next;
        }
    }
    return {};
}

// The build id of the loaded engine library; empty when it has none.
std::string engine_library_id()
{
    std::string id;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* found) {
            if (!object->dlpi_name || !std::strstr(object->dlpi_name, "libmozjs-"))
                return 0;
            *static_cast<std::string*>(found) = note_build_id(*object);
            return 1;
        },
        &id);
    return id;
}

const std::string& build_id_text()
{
    static const std::string text = "fernwick " + engine_library_id();
    return text;
}

// Without an id of the library, a compiled form could not tell one build from another.
bool engine_build_known()
{
    return build_id_text() != "fernwick ";
}

struct PrebuiltModule {
    std::uint64_t hash = 0;
    std::uint64_t size = 0;
    std::span<const std::uint8_t> code;
};

struct Prebuilt {
    std::span<const std::uint8_t> code;
    std::span<const std::uint8_t> self_hosted;
    std::map<std::string, PrebuiltModule, std::less<>> modules;
};

// Set once by use_prebuilt_code and never changed or freed afterwards, so that
// machines on any thread read it without a lock.
std::atomic<const Prebuilt*>& published()
{
    static std::atomic<const Prebuilt*> prebuilt { nullptr };
    return prebuilt;
}

const Prebuilt* prebuilt()
{
    return published().load(std::memory_order_acquire);
}

class Writer {
public:
    void number(std::uint64_t value) { append(&value, sizeof value); }
    void text(std::string_view text) { section({ reinterpret_cast<const std::uint8_t*>(text.data()), text.size() }); }
    void section(std::span<const std::uint8_t> bytes)
    {
        number(bytes.size());
        append(bytes.data(), bytes.size());
        align();
    }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    void append(const void* data, std::size_t size)
    {
        auto const* from = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), from, from + size);
    }
    void align() { bytes_.resize((bytes_.size() + section_alignment - 1) / section_alignment * section_alignment); }
    std::vector<std::uint8_t> bytes_;
};

// Reads what Writer wrote; every read past the end or out of line fails the whole code.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : bytes_(bytes)
    {
    }
    bool failed() const { return failed_; }
    std::uint64_t number()
    {
        std::uint64_t value = 0;
        if (auto span = take(sizeof value); !span.empty())
            std::memcpy(&value, span.data(), sizeof value);
        return value;
    }
    std::string_view text()
    {
        auto span = section();
        return { reinterpret_cast<const char*>(span.data()), span.size() };
    }
    std::span<const std::uint8_t> section()
    {
        auto size = number();
        auto span = take(size);
        skip_to_alignment();
        return span;
    }

private:
    std::span<const std::uint8_t> take(std::uint64_t size)
    {
        if (failed_ || size > bytes_.size() - offset_) {
            failed_ = true;
            return {};
        }
        auto span = bytes_.subspan(offset_, size);
        offset_ += size;
        return span;
    }
    void skip_to_alignment()
    {
        auto aligned = (offset_ + section_alignment - 1) / section_alignment * section_alignment;
        (void)take(aligned - offset_); // an overrun marks the reader failed, which every caller checks
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

std::vector<std::uint8_t>& captured_self_hosted()
{
    static std::vector<std::uint8_t> bytes;
    return bytes;
}

bool capture_self_hosted(JSContext*, JS::SelfHostedCache compiled)
{
    captured_self_hosted().assign(compiled.begin(), compiled.end());
    return true;
}

const JSClass compile_global_class = { "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr };

std::expected<void, std::string> write_modules(JSContext* cx, std::span<const ModuleText> modules, Writer& out)
{
    JS::RealmOptions realm_options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &compile_global_class, nullptr, JS::FireOnNewGlobalHook, realm_options));
    if (!global)
        return std::unexpected("no global object");
    JSAutoRealm realm(cx, global);
    out.number(modules.size());
    for (auto const& module : modules) {
        JS::CompileOptions options(cx);
        set_module_compile_options(options, module.name.c_str());
        JS::SourceText<mozilla::Utf8Unit> text;
        if (!text.init(cx, module.source.data(), module.source.size(), JS::SourceOwnership::Borrowed))
            return std::unexpected("no source text for " + module.name);
        RefPtr<JS::Stencil> stencil = JS::CompileModuleScriptToStencil(cx, options, text);
        if (!stencil) {
            JS::RootedValue thrown(cx);
            (void)JS_GetPendingException(cx, &thrown); // when even that fails, the error reads as undefined
            JS_ClearPendingException(cx);
            return std::unexpected(module.name + ": " + thrown_value_text(cx, thrown));
        }
        JS::TranscodeBuffer bytes;
        if (JS::EncodeStencil(cx, stencil, bytes) != JS::TranscodeResult::Ok)
            return std::unexpected("cannot encode " + module.name);
        out.text(module.name);
        out.number(source_hash(module.source));
        out.number(module.source.size());
        out.section({ bytes.begin(), bytes.length() });
    }
    return {};
}

} // namespace

std::uint64_t source_hash(std::string_view source)
{
    // Eight bytes a step: every line's machine hashes the core's modules again.
    auto mix = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
        return hash ^ (hash >> 29);
    };
    std::uint64_t hash = source.size();
    std::size_t at = 0;
    for (; at + 8 <= source.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, source.data() + at, 8);
        hash = mix(hash, word);
    }
    std::uint64_t tail = 0;
    if (at < source.size())
        std::memcpy(&tail, source.data() + at, source.size() - at);
    return mix(hash, tail);
}

bool process_build_id(JS::BuildIdCharVector* id)
{
    auto const& text = build_id_text();
    return id->append(text.data(), text.size());
}

void set_module_compile_options(JS::CompileOptions& options, const char* name)
{
    options.setFileAndLine(name, 1);
}

std::span<const std::uint8_t> prebuilt_self_hosted()
{
    auto const* code = prebuilt();
    return code ? code->self_hosted : std::span<const std::uint8_t>();
}

std::span<const std::uint8_t> prebuilt_module(std::string_view name, std::string_view source)
{
    auto const* code = prebuilt();
    if (!code)
        return {};
    auto found = code->modules.find(name);
    if (found == code->modules.end() || found->second.size != source.size() || found->second.hash != source_hash(source))
        return {};
    return found->second.code;
}

bool use_prebuilt_code(std::span<const std::uint8_t> code)
{
    Reader in(code);
    if (!engine_build_known() || in.text() != magic || in.text() != build_id_text())
        return false;
    auto read = std::make_unique<Prebuilt>();
    read->code = code;
    read->self_hosted = in.section();
    auto count = in.number();
    for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
        std::string name(in.text());
        PrebuiltModule module;
        module.hash = in.number();
        module.size = in.number();
        module.code = in.section();
        read->modules.emplace(std::move(name), module);
    }
    if (in.failed())
        return false;
    const Prebuilt* earlier = nullptr;
    if (published().compare_exchange_strong(earlier, read.get(), std::memory_order_acq_rel)) {
        (void)read.release(); // kept until exit, as the engine keeps what it decoded
        return true;
    }
    return earlier->code.data() == code.data() && earlier->code.size() == code.size();
}

std::expected<std::vector<std::uint8_t>, std::string> compile_prebuilt_code(std::span<const ModuleText> modules)
{
    if (!engine_build_known())
        return std::unexpected("the engine library has no build id");
    if (!JS_Init())
        return std::unexpected("JS_Init failed");
    JS::SetProcessBuildIdOp(process_build_id);
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx)
        return std::unexpected("no context");
    Writer out;
    std::expected<void, std::string> written = std::unexpected("cannot compile the engine's library");
    if (JS::InitSelfHostedCode(cx, nullptr, capture_self_hosted) && !captured_self_hosted().empty()) {
        out.text(magic);
        out.text(build_id_text());
        out.section(captured_self_hosted());
        written = write_modules(cx, modules, out);
    }
    JS_DestroyContext(cx);
    JS_ShutDown();
    if (!written)
        return std::unexpected(written.error());
    return out.take();
}

} // namespace jsrt
