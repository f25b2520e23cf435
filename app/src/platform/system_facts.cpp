/*
 * Collects the facts about the system, processor and memory from text files and two system calls.
 * read_system_facts loads each text with read_text and passes it to a reader, which walks it
 * through each_line and picks out the names it knows. The readers work on plain text and touch no
 * files, and a source that cannot be read arrives there as empty text.
 */
#include "platform/system_facts.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace {

constexpr std::size_t source_limit = 4u << 20;

std::string read_text(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::string text;
    char buffer[8192];
    // Reads to the end instead of asking for a size, as files under /proc report none. The last,
    // short read sets the fail state but its bytes are still appended; the limit stops the loop
    // after 512 full buffers.
    while (file && text.size() < source_limit) {
        file.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
    }
    return text;
}

std::string_view trim_blanks(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

template<class Visit>
void each_line(std::string_view text, Visit visit)
{
    // A last line without a newline is visited too, and a trailing newline adds no empty line. The
    // visitor cannot stop the walk early.
    while (!text.empty()) {
        auto end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// A shell-style value: quoted or bare, with backslash escapes inside quotes.
std::string os_release_value(std::string_view raw)
{
    raw = trim_blanks(raw);
    // A lone quote character is too short to be a quoted value and is returned as it stands.
    if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\''))
        return std::string(raw);
    char quote = raw.front();
    std::string value;
    for (std::size_t index = 1; index < raw.size(); ++index) {
        char c = raw[index];
        if (c == quote)
            break;
        // Backslashes count just inside double quotes: "a\"b" gives a"b, while single quotes keep
        // the backslash.
        if (c == '\\' && quote == '"' && index + 1 < raw.size())
            c = raw[++index];
        value += c;
    }
    return value;
}

}

void read_os_release(std::string_view text, SystemFacts& facts)
{
    each_line(text, [&](std::string_view line) {
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            return;
        auto name = trim_blanks(line.substr(0, equals));
        auto value = os_release_value(line.substr(equals + 1));
        // An empty value leaves the fact as it was; a later non-empty duplicate overwrites it.
        if (value.empty())
            return;
        if (name == "NAME")
            facts.system_name = value;
        else if (name == "VERSION_ID")
            facts.system_version = value;
    });
}

void read_cpuinfo(std::string_view text, SystemFacts& facts)
{
    std::uint32_t processors = 0;
    bool brand_taken = false;
    each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        auto name = trim_blanks(line.substr(0, colon));
        // A "processor" line opens each block, so a count of 1 below means the first processor's
        // block.
        if (name == "processor")
            ++processors;
        else if (name == "model name" && processors == 1 && !brand_taken) {
            brand_taken = true;
            auto brand = trim_blanks(line.substr(colon + 1));
            facts.cpu_brand = brand.empty() ? "?" : std::string(brand);
        }
    });
    facts.logical_processors = processors;
    if (processors == 0)
        facts.cpu_brand = "?";
}

std::optional<std::uint64_t> read_mem_available(std::string_view text)
{
    std::optional<std::uint64_t> found;
    each_line(text, [&](std::string_view line) {
        if (found || !line.starts_with("MemAvailable:"))
            return;
        // 13 is the length of "MemAvailable:". A line with "2048 kB" after it gives 2048 * 1024 =
        // 2097152 bytes; another unit or a bad number leaves the result empty.
        auto number = trim_blanks(line.substr(13));
        std::uint64_t kib = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), kib);
        if (error == std::errc() && trim_blanks(std::string_view(end, number.data() + number.size() - end)) == "kB")
            found = kib * 1024;
    });
    return found;
}

SystemFacts read_system_facts()
{
    SystemFacts facts;
    auto os_release = read_text("/etc/os-release");
    read_os_release(os_release.empty() ? read_text("/usr/lib/os-release") : os_release, facts);
    struct utsname names {};
    if (::uname(&names) == 0)
        facts.kernel = names.release;
    read_cpuinfo(read_text("/proc/cpuinfo"), facts);
    struct sysinfo memory {};
    if (::sysinfo(&memory) == 0) {
        // sysinfo counts memory in blocks of mem_unit bytes; a unit of 0 is taken as 1. The casts
        // make the products 64 bits wide.
        std::uint64_t unit = memory.mem_unit ? memory.mem_unit : 1;
        facts.total_memory = static_cast<std::uint64_t>(memory.totalram) * unit;
        facts.available_memory = (static_cast<std::uint64_t>(memory.freeram) + memory.bufferram) * unit;
    }
    // Free memory alone leaves out the cache the system gives back on demand,
    // which the report counts as available, as the kernel's own estimate does.
    if (auto available = read_mem_available(read_text("/proc/meminfo")))
        facts.available_memory = *available;
    return facts;
}
