#pragma once
// Addresses read the way browsers read them, for the special schemes (http,
// https, ws, wss, ftp, file is left out): enough to take apart pasted links.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct WebUrl {
    std::string scheme;   // lower case
    std::string host;     // serialised: lower case, IDNA applied, IPv4 dotted
    std::string port;     // empty when absent or the scheme's default
    std::string path;     // percent-encoded, dot segments resolved, "/" at least
    std::string query;    // without "?", as written
    bool has_query = false;
};

// Nothing when the text is not a valid absolute address of a special scheme.
std::optional<WebUrl> parse_web_url(std::string_view text);

// Percent-decodes every escape of two hex digits; other characters stay as they are.
std::string percent_decode(std::string_view text);

// As percent_decode, with "+" read as a blank first (application/x-www-form-urlencoded).
std::string form_decode(std::string_view text);

// application/x-www-form-urlencoded pairs: split at "&", "+" as blank, percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// The last value of `key` among the pairs, or nothing.
std::optional<std::string> last_form_value(std::string_view query, std::string_view key);
