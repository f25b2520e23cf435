#pragma once
// The error report the user saves for support: a head of system facts, the
// caller's sections and the end of the log. Kept free of the system so its
// form can be checked from any facts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ReportSection {
    std::string title;
    std::string body;
};

struct SystemFacts {
    // "?" when the system names no processor.
    std::string cpu_brand = "?";
    std::uint32_t logical_processors = 0;
    std::uint64_t available_memory = 0;
    std::uint64_t total_memory = 0;
    // The system's name, its version and its kernel, as the head line shows them.
    std::string system_name = "Linux";
    std::string system_version = "0";
    std::string kernel;
};

// The architecture this program was built for.
std::string_view built_architecture();

// `time_text` is the local time "%H:%M:%S %d/%m/%Y"; `log_text` the log's end
// ("(trống)" stands in for an empty one).
std::string bug_report_text(const SystemFacts& facts, std::string_view time_text, std::string_view version,
                            const std::vector<ReportSection>& sections, std::string_view log_text);

// A copy in which the value under every key that looks like a secret is "***",
// down to six levels below `value`.
nlohmann::ordered_json mask_secrets(const nlohmann::ordered_json& value, unsigned depth);
// Every occurrence of a known key in `text` becomes "***". Keys too short to be
// secrets are left alone, since masking them would blank ordinary words.
std::string mask_key_texts(std::string text, const std::vector<std::string>& keys);
