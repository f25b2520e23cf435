/*
 * Takes pasted addresses apart and reads form-encoded queries. parse_web_url cleans the text, then
 * cuts it from left to right into scheme, authority and the remainder. The host goes through
 * parse_host, which percent-decodes it, applies IDNA and rewrites numeric hosts as dotted IPv4,
 * while the path goes through parse_path. Work is done on views into a local string, and the
 * pieces are copied into the WebUrl before it returns. A failed step ends the parse with nothing
 * instead of a half-filled result. The form functions stand apart from this and share only
 * percent_decode with it.
 */
#include "base/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only and ignores the locale, so bytes of multi-byte UTF-8 characters pass
// through untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15 for a hex digit in either case, or -1, which callers must test for before using
// the result: 'F' becomes 'f' and then 5 + 10 = 15.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The text must have the same form as std::to_string gives, since parse_web_url compares the two
// as strings to drop a default port.
std::string_view default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return "80";
    if (scheme == "https" || scheme == "wss")
        return "443";
    if (scheme == "ftp")
        return "21";
    return {};
}

bool is_special(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Tested on the host after decoding and IDNA, because an escape can bring a delimiter back:
// "a%2Fb.com" decodes to "a/b.com" and is refused for its slash.
bool is_forbidden_domain_byte(unsigned char c)
{
    if (c <= 0x20 || c == 0x7F)
        return true;
    switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// UTS 46 processing as the URL Standard asks: no hyphen or length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain)
{
    UErrorCode status = U_ZERO_ERROR;
    static const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
    // The unique_ptr closes the ICU handle on each return path below.
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(options, &status), uidna_close);
    if (U_FAILURE(status))
        return std::nullopt;
    // A first guess at the size; a result that doesn't fit is handled by the second call.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
        static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU still reports the full length it needs, so one retry with that size is
    // enough. Status and info must be reset first, because ICU functions do nothing when handed a
    // status that is already a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
            static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status))
        return std::nullopt;
    // ICU reports these length, hyphen and empty-label problems in info.errors, not in status, so
    // they are masked out here; an error bit outside the mask refuses the domain.
    constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG
        | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0)
        return std::nullopt;
    // Cuts the buffer down to the text ICU wrote; otherwise the padding zeros would stay part of
    // the host.
    out.resize(static_cast<std::size_t>(length));
    if (out.empty())
        return std::nullopt;
    return out;
}

// One IPv4 part: decimal, 0x hex or 0 octal. Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // The size check keeps a lone "0" decimal, while "010" is read as octal and gives 8.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" gets here, and it counts as zero.
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = radix == 16 ? hex_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The cap is 2^40 - 256, above the largest limit parse_ipv4 tests (2^32), so a capped
        // value is still refused there. One more step from the cap stays far below 64 bits.
        if (value > 0xFFFFFFFFull * 256)
            value = 0xFFFFFFFFull * 256; // past every valid form; kept from overflowing
    }
    return value;
}

// Decides whether a host must be IPv4. One trailing dot is ignored, and only the last label
// counts: "example.1" is true and must then parse as an address, while "1.example" remains a name.
bool ends_in_a_number(const std::string& host)
{
    std::string_view text(host);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // Needed besides ipv4_number because "08" is all digits yet no valid octal number. Such a host
    // must fail in parse_ipv4 and not pass as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(const std::string& host)
{
    std::vector<std::string_view> parts;
    std::string_view text(host);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // Each part before the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // Leaves room for 5 - n bytes in the last of n parts: 256 with four parts, 256^4 with one.
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i)
        limit *= 256;
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    // Part i is weighted by 256^(3 - i), so the first part lands in the highest byte however many
    // parts there are.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t weight = 1;
        for (std::size_t k = 0; k < 3 - i; ++k)
            weight *= 256;
        address += numbers[i] * weight;
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty())
            out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    if (input.front() == '[') {
        // IPv6: only its outer form is checked; no caller compares such hosts.
        if (input.back() != ']' || input.size() < 3)
            return std::nullopt;
        for (char c : input.substr(1, input.size() - 2))
            if (!(hex_value(c) >= 0 || c == ':' || c == '.'))
                return std::nullopt;
        std::string out;
        for (char c : input)
            out += lower(c);
        return out;
    }
    // Decoding comes before IDNA so that escaped UTF-8 letters are mapped like plain ones.
    auto domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return std::nullopt;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_byte(c))
            return std::nullopt;
    // Runs on the ASCII form, so digits that IDNA maps to ASCII ones are recognised as numbers
    // too. A failed IPv4 parse refuses the host.
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// '%' is not in the set, so escapes already in the path are kept and not encoded twice.
bool in_path_encode_set(unsigned char c)
{
    return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`'
        || c == '{' || c == '}';
}

bool is_single_dot(std::string_view segment)
{
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment)
{
    std::string low;
    for (char c : segment)
        low += lower(c);
    return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// Builds the segments as a stack while reading. "/a/../b" pushes "a", pops it at "..", then pushes
// "b" and gives "/b"; ".." at the root has nothing to pop and is dropped.
std::string parse_path(std::string_view input)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The path begins with its first slash; a backslash counts as one.
    if (!input.empty() && (input.front() == '/' || input.front() == '\\'))
        start = 1;
    std::string current;
    // Runs one step past the last character so that the final segment is closed by the same code
    // as the others.
    for (std::size_t i = start; i <= input.size(); ++i) {
        bool end = i == input.size() || input[i] == '/' || input[i] == '\\';
        if (!end) {
            auto c = static_cast<unsigned char>(input[i]);
            if (in_path_encode_set(c)) {
                static const char* digits = "0123456789ABCDEF";
                current += '%';
                current += digits[c >> 4];
                current += digits[c & 15];
            } else {
                current += static_cast<char>(c);
            }
            continue;
        }
        if (is_double_dot(current)) {
            if (!segments.empty())
                segments.pop_back();
            // A dot segment at the very end leaves an empty segment, which keeps the trailing
            // slash: "/a/b/.." gives "/a/" and not "/a".
            if (i == input.size())
                segments.emplace_back();
        } else if (is_single_dot(current)) {
            if (i == input.size())
                segments.emplace_back();
        } else {
            segments.push_back(current);
        }
        current.clear();
    }
    std::string out;
    for (auto& segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

} // namespace

// Goes through the text once, so decoded output is not decoded again: "%2541" gives "%41". An
// incomplete or non-hex escape such as "%4" or "%zz" is copied as it stands.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text)
{
    // Leading and trailing C0 controls and blanks go; tabs and line breaks inside too.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    // A scheme must be present and start with a letter, so relative addresses and "example.com"
    // give nothing.
    std::size_t colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0]))
        return std::nullopt;
    WebUrl url;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = input[i];
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
        url.scheme += lower(c);
    }
    if (!is_special(url.scheme))
        return std::nullopt;

    std::string_view rest = std::string_view(input).substr(colon + 1);
    // Any number of slashes, even none, may follow the scheme: "https:example.com" and
    // "https:\\example.com" name the same host.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);

    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view after = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);

    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    // Colons inside brackets belong to an IPv6 host; "[::1]:8080" splits only at the colon after
    // the bracket.
    bool inside_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            inside_brackets = true;
        else if (authority[i] == ']')
            inside_brackets = false;
        else if (authority[i] == ':' && !inside_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            has_port = true;
            break;
        }
    }
    auto host = parse_host(host_text);
    if (!host)
        return std::nullopt;
    url.host = std::move(*host);
    if (has_port && !port_text.empty()) {
        std::uint64_t value = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c))
                return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after each digit, so a long run of digits can't overflow the value.
            if (value > 65535)
                return std::nullopt;
        }
        // Going through the number drops leading zeros: "08080" is kept as "8080", and "0443" with
        // https counts as the default and leaves the port empty.
        auto number = std::to_string(value);
        if (number != default_port(url.scheme))
            url.port = number;
    }

    // The fragment goes first, because a '?' behind '#' doesn't start a query: "/a?b#c?d" has the
    // query "b".
    std::size_t fragment = after.find('#');
    if (fragment != std::string_view::npos)
        after = after.substr(0, fragment);
    std::size_t question = after.find('?');
    std::string_view path_text = after.substr(0, question);
    if (question != std::string_view::npos) {
        // Tells "/a?" from "/a", as both have an empty query text.
        url.has_query = true;
        url.query = std::string(after.substr(question + 1));
    }
    url.path = parse_path(path_text);
    return url;
}

std::string form_decode(std::string_view text)
{
    std::string spaced(text);
    // Must come before the percent-decoding, or a '+' written as "%2B" would turn into a blank
    // too: "a+b%2Bc" gives "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. Empty
// pieces are skipped and a piece without '=' gets an empty value: "a=1&&b" gives ("a", "1") and
// ("b", "").
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        auto piece = query.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t equals = piece.find('=');
            auto value = equals == std::string_view::npos ? std::string {} : form_decode(piece.substr(equals + 1));
            pairs.emplace_back(form_decode(piece.substr(0, equals)), std::move(value));
        }
        start = end + 1;
    }
    return pairs;
}

// Later matches overwrite earlier ones, so "v=1&v=2" gives "2". A key written without a value
// gives an empty string, which differs from nothing.
std::optional<std::string> last_form_value(std::string_view query, std::string_view key)
{
    std::optional<std::string> found;
    for (auto& [name, value] : parse_form_pairs(query))
        if (name == key)
            found = std::move(value);
    return found;
}
