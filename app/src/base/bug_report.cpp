/*
 * Builds the report text and hides secrets in what goes into it. mask_secrets judges JSON members
 * by the look of their key, while mask_key_texts replaces known key values in plain text.
 * bug_report_text calls neither and writes what it gets, so masking has to happen before it.
 */
#include "base/bug_report.hpp"

#include <fmt/format.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned mask_depth_limit = 7;
// This also keeps out the empty key, which the search in mask_key_texts would find at one spot
// forever.
constexpr std::size_t shortest_masked_key = 8;
constexpr double bytes_per_gib = 1'073'741'824.0;

// Compiled once for the life of the process; a static's first use is thread-safe.
class SecretKeyPattern {
public:
    SecretKeyPattern()
    {
        // Unanchored and caseless, so a part of a name is enough: "apiKey" matches, and so does
        // "design" through "sign".
        static constexpr char pattern[] = "key|token|pass|secret|cookie|session|sign";
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    }
    SecretKeyPattern(const SecretKeyPattern&) = delete;
    SecretKeyPattern& operator=(const SecretKeyPattern&) = delete;

    bool matches(std::string_view text) const
    {
        if (!code_)
            return false;
        // Made anew for each call, so threads can share the one compiled pattern.
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!data)
            return false;
        int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
        pcre2_match_data_free(data);
        // No match and matching errors are both negative.
        return found >= 0;
    }

private:
    pcre2_code* code_ = nullptr;
};

const SecretKeyPattern& secret_key_pattern()
{
    static const SecretKeyPattern pattern;
    return pattern;
}

std::string gigabytes(std::uint64_t bytes)
{
    // Divides by 2^30: 8,589,934,592 bytes print as "8.0 GB".
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / bytes_per_gib);
}

}

std::string_view built_architecture()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

std::string bug_report_text(const SystemFacts& facts, std::string_view time_text, std::string_view version,
                            const std::vector<ReportSection>& sections, std::string_view log_text)
{
    std::string head = fmt::format(
        "=== FILE BÁO LỖI FERNWICK ===\n"
        "Thời gian: {}\n"
        "Phiên bản: {} (bản Linux)\n"
        "{}: {} ({}) {} · WebKitGTK\n"
        "CPU: {} ({} luồng)\n"
        "RAM: trống {} / {}",
        time_text, version, facts.system_name, facts.system_version, facts.kernel, built_architecture(),
        facts.cpu_brand, facts.logical_processors, gigabytes(facts.available_memory), gigabytes(facts.total_memory));
    std::string joined;
    for (std::size_t index = 0; index < sections.size(); ++index) {
        // Each section opens with its own line break, so this extra one leaves a blank line
        // between two sections.
        if (index > 0)
            joined += "\n";
        joined += fmt::format("\n--- {} ---\n{}", sections[index].title, sections[index].body);
    }
    return fmt::format("{}\n{}\n\n--- NHẬT KÝ ---\n{}\n", head, joined, log_text.empty() ? "(trống)" : log_text);
}

Json mask_secrets(const Json& value, unsigned depth)
{
    // Counting from 0, containers at depths 0 to 6 are walked; a value at 7 is copied as it
    // stands.
    if (depth >= mask_depth_limit)
        return value;
    if (value.is_array()) {
        Json masked = Json::array();
        for (const auto& element : value)
            masked.push_back(mask_secrets(element, depth + 1));
        return masked;
    }
    if (value.is_object()) {
        Json masked = Json::object();
        // A matching key hides its whole value, objects and arrays included, and the walk does not
        // enter it.
        for (const auto& [key, member] : value.items())
            masked[key] = secret_key_pattern().matches(key) ? Json("***") : mask_secrets(member, depth + 1);
        return masked;
    }
    return value;
}

std::string mask_key_texts(std::string text, const std::vector<std::string>& keys)
{
    std::vector<std::string> ordered;
    for (const auto& key : keys)
        if (key.size() >= shortest_masked_key)
            ordered.push_back(key);
    // A key that holds another is masked first, so no part of it is left over.
    std::ranges::sort(ordered, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // With keys "abcdefgh" and "abcdefghij", "x=abcdefghij" becomes "x=***"; the shorter first
    // would leave "x=***ij".
    for (const auto& key : ordered) {
        std::string result;
        std::size_t start = 0;
        for (auto found = text.find(key); found != std::string::npos; found = text.find(key, start)) {
            result.append(text, start, found - start);
            result += "***";
            // Goes on behind the match, so the inserted stars are not searched in this pass.
            start = found + key.size();
        }
        result.append(text, start, std::string::npos);
        text = std::move(result);
    }
    return text;
}
