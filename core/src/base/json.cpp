/*
 * Turns JSON text into values and values back into text, numbers and truth values. Parsing first
 * scans the raw text for NUL bytes and deep nesting, then lets nlohmann's SAX reader feed a
 * handler that fills the value in place, so nothing recurses before the depth is known to be
 * bounded. Writing is one recursive function that appends to a caller's string, shared by the dump
 * and append calls. The file readers add a UTF-8 check and byte order mark removal ahead of the
 * same parser, and merge what they read over defaults.
 */
#include "base/json.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

inline constexpr int max_depth = 128;

// Counts open brackets in one pass without parsing. The 128th open bracket is refused, so 127
// nested levels pass. Malformed text may be miscounted, even below zero, but the reader stops at
// the first unmatched bracket anyway.
bool nesting_too_deep(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth >= max_depth)
                return true;
        } else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

// Bytes that a JSON text cannot hold as they are.
constexpr bool needs_escape(unsigned char c)
{
    // Bytes from 0x80 up are not escaped, so UTF-8 text passes through unchanged.
    return c < 0x20 || c == '"' || c == '\\';
}

// Every text of every notification goes through here: the plain runs between escapes
// are appended whole rather than byte by byte.
void append_escaped(std::string& out, std::string_view text)
{
    out += '"';
    auto const* at = reinterpret_cast<const unsigned char*>(text.data());
    auto const* end = at + text.size();
    while (at < end) {
        auto const* run = at;
        while (at < end && !needs_escape(*at))
            ++at;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
        if (at == end)
            break;
        // Stepping past the escaped byte here makes the next run start after it. Two escapes in a
        // row just give an empty run between them.
        unsigned char c = *at++;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        }
    }
    out += '"';
}

template<class Integer>
void append_integer(std::string& out, Integer value)
{
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error; // 24 places hold every 64-bit integer
    out.append(digits, end);
}

// The unsigned test must come first, because is_number_integer is also true for unsigned values;
// read as signed, anything above the int64 maximum would print as negative.
void append_number(std::string& out, const Json& value)
{
    if (value.is_number_unsigned())
        append_integer(out, value.get<std::uint64_t>());
    else if (value.is_number_integer())
        append_integer(out, value.get<std::int64_t>());
    else {
        double d = value.get<double>();
        // JSON has no form for infinity or NaN, so both become null. Zero is handled here because
        // format_double would lay it out as 0e0, and the sign of -0.0 is kept.
        if (!std::isfinite(d))
            out += "null";
        else if (d == 0)
            out += std::signbit(d) ? "-0.0" : "0.0";
        else
            out += format_double(d);
    }
}

// Appends one value, calling itself once per nesting level. `level` is the depth of the value
// itself: its members are indented one step further and its closing bracket lines up with `level`.
// With indent 2, members of the outermost object get 2 spaces and its closing brace none.
void write_value(std::string& out, const Json& value, int indent, int level)
{
    auto newline = [&](int at) {
        // An indent of 0 still breaks lines, just without spaces; only a negative one writes
        // everything on one line.
        if (indent < 0)
            return;
        out += '\n';
        out.append(static_cast<size_t>(indent * at), ' ');
    };
    switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::string: append_escaped(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (auto const& item : value) {
            if (!first)
                out += ',';
            first = false;
            newline(level + 1);
            write_value(out, item, indent, level + 1);
        }
        newline(level);
        out += ']';
        break;
    }
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (auto const& [key, item] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out += ',';
            first = false;
            newline(level + 1);
            append_escaped(out, key);
            out += indent < 0 ? ":" : ": ";
            write_value(out, item, indent, level + 1);
        }
        newline(level);
        out += '}';
        break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
    // Only the three number kinds reach this case.
    default: append_number(out, value);
    }
}

std::optional<std::string> read_utf8_file(const fs::path& path)
{
    // Binary mode keeps the bytes as stored, with no line-end translation on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream content;
    // An empty file inserts nothing, which sets the fail bit on `content` and not on `in`, so it
    // does not count as a read error here.
    content << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    auto text = content.str();
    if (!is_valid_utf8(text))
        return std::nullopt;
    return text;
}

} // namespace

// The value must be finite, since "inf" and "nan" have no exponent part to read. The digits and
// the exponent are taken apart and put together again: 1234.5 arrives as 1.2345e+03, giving digits
// 12345 and exponent 3.
std::string format_double(double value)
{
    // Shortest round-trip digits, then laid out in our own two forms.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
    bool negative = sci.front() == '-';
    if (negative)
        sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits += c;
    // std::stoi takes the sign and the leading zero, so "+03" reads as 3 and "-06" as -6; this is
    // why the scientific form below prints e-6 and not e-06.
    int exponent = std::stoi(std::string(sci.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = negative ? "-" : "";
    double magnitude = std::fabs(value);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        int point = exponent + 1; // digits before the decimal point
        // 0.00015 has digits 15 and exponent -4, so point is -3 and three zeros go between "0."
        // and the digits.
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            // 1500 has digits 15 and point 4, so two zeros fill up the whole part. The ".0" keeps
            // the number a double when it is read back.
            out += digits;
            out.append(static_cast<size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // 1234.5 has point 4, which splits 12345 into 1234 and 5.
            out += digits.substr(0, static_cast<size_t>(point));
            out += '.';
            out += digits.substr(static_cast<size_t>(point));
        }
    } else {
        // One digit before the point, and no point at all for a single digit: 1e16, but 1.5e-6.
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
    return out;
}

namespace {

// The reader takes a NUL byte for the end of the text, so "{...}\0junk" would pass whole.
// No JSON text holds a raw NUL (strings escape it), so one anywhere makes it not JSON.
bool readable_json_text(std::string_view text)
{
    return text.find('\0') == std::string_view::npos && !nesting_too_deep(text);
}

// Builds the value as nlohmann's own DOM reader does, with the reader's rules kept in one
// place: a key that comes twice keeps its first place and takes its last value.
class JsonBuilder {
public:
    explicit JsonBuilder(Json& root)
        : root_(root)
    {
    }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return place(value); }
    bool string(std::string& value) { return place(std::move(value)); }
    bool binary(Json::binary_t& value) { return place(Json(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& name)
    {
        // The reader calls key only inside an object, so the innermost open value is one. The
        // pointer kept in member_ holds until the value arrives, because nothing is added to this
        // object in between.
        auto& members = open_.back()->get_ref<Json::object_t&>();
        auto [member, fresh] = members.try_emplace(std::move(name));
        if (!fresh)
            member->second = nullptr;
        member_ = &member->second;
        return true;
    }
    bool end_object()
    {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array()
    {
        open_.pop_back();
        return true;
    }
    template<class Error>
    bool parse_error(std::size_t, const std::string&, const Error&)
    {
        errored_ = true;
        // Returning false makes the reader stop; the value built so far stays in the root for the
        // caller to discard.
        return false;
    }
    bool is_errored() const { return errored_; }

private:
    // Moves the value to where it belongs and returns its address there: the root, the end of the
    // innermost array, or the member of the last key.
    Json* put(Json&& value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (auto& parent = *open_.back(); parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            // Growing the vector may move the earlier items, but those are closed by now. An item
            // that is still open is innermost itself, so its parent cannot grow and the pointers
            // in open_ stay valid.
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool place(Json&& value)
    {
        put(std::move(value));
        return true;
    }
    bool open(Json&& value)
    {
        // The container is stored empty first and filled where it lies, so closing it only has to
        // drop the pointer.
        open_.push_back(put(std::move(value)));
        return true;
    }

    Json& root_;
    std::vector<Json*> open_; // the arrays and objects being read, innermost last
    Json* member_ = nullptr;  // where the value of the last key goes
    bool errored_ = false;
};

// Builds the value as the reader does and notes the digits of one top-level member.
class WideMemberSax {
public:
    // `member` is kept as a view, so its text must outlive this object.
    WideMemberSax(Json& root, std::string_view member)
        : dom_(root)
        , member_(member)
    {
    }
    std::optional<std::string> wide_integer;

    bool null() { return scalar() && dom_.null(); }
    bool boolean(bool value) { return scalar() && dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return scalar() && dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar() && dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& literal)
    {
        // Forgetting the old digits comes first, as the new ones may be set right after. A number
        // without point or exponent arrives here only when it does not fit 64 bits:
        // 18446744073709551616, one above the unsigned maximum, keeps its digits, while 1e3 does
        // not.
        scalar();
        if (at_member() && literal.find_first_of(".eE") == std::string::npos)
            wide_integer = literal;
        return dom_.number_float(value, literal);
    }
    bool string(std::string& value) { return scalar() && dom_.string(value); }
    bool binary(Json::binary_t& value) { return scalar() && dom_.binary(value); }
    bool start_object(std::size_t size) { return open() && dom_.start_object(size); }
    bool key(std::string& name)
    {
        // A key of the same name in a nested object is seen at depth 2 or more and does not match.
        key_is_member_ = depth_ == 1 && name == member_;
        return dom_.key(name);
    }
    bool end_object() { return close() && dom_.end_object(); }
    bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
    bool end_array() { return close() && dom_.end_array(); }
    template<class Error>
    bool parse_error(std::size_t at, const std::string& token, const Error& error)
    {
        return dom_.parse_error(at, token, error);
    }
    bool is_errored() const { return dom_.is_errored(); }

private:
    bool at_member() const { return depth_ == 1 && key_is_member_; }
    // A later value of the same member replaces an earlier one, digits included.
    bool scalar()
    {
        if (at_member())
            wide_integer.reset();
        return true;
    }
    bool open()
    {
        // The container is itself the value of the current key, so it is judged at the outer depth
        // before the depth goes up. Its own items then no longer count as the member.
        scalar();
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    JsonBuilder dom_;
    std::string_view member_;
    int depth_ = 0;
    bool key_is_member_ = false;
};

} // namespace

void release_json_in_place(Json& value) noexcept
{
    if (!value.is_array() && !value.is_object())
        return;
    // Children go first, so each clear below meets only empty containers, strings and plain
    // values.
    for (auto& item : value)
        release_json_in_place(item);
    value.clear(); // members that are empty lists by now, so nothing is gathered
}

std::optional<JsonWithWideMember> parse_json_keeping_wide_member(std::string_view text, std::string_view member)
{
    if (!readable_json_text(text))
        return std::nullopt;
    JsonWithWideMember parsed;
    WideMemberSax sax(parsed.value, member);
    bool read = false;
    // An exception such as std::bad_alloc can leave a large half-built value. It is emptied before
    // unwinding runs its destructor, which would want more memory.
    try {
        read = Json::sax_parse(text.begin(), text.end(), &sax);
    } catch (...) {
        release_json_in_place(parsed.value); // the reader's depth bound holds the recursion
        throw;
    }
    if (!read || sax.is_errored())
        return std::nullopt;
    parsed.wide_integer = std::move(sax.wide_integer);
    return parsed;
}

std::optional<Json> parse_json(std::string_view text)
{
    if (!readable_json_text(text))
        return std::nullopt;
    Json value;
    JsonBuilder builder(value);
    bool read = false;
    try {
        read = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (...) {
        release_json_in_place(value); // the reader's depth bound holds the recursion
        throw;
    }
    // A syntax error or text after the value ends here, and the partly built value is dropped
    // rather than returned.
    if (!read || builder.is_errored())
        return std::nullopt;
    return value;
}

std::string json_dump(const Json& value, int indent)
{
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

void json_append(std::string& out, const Json& value)
{
    write_value(out, value, -1, 0);
}

void json_append_string(std::string& out, std::string_view text)
{
    append_escaped(out, text);
}

// Lists, objects and text that is not a number give NaN, while null and blank text give 0.
// Integers beyond 2^53 may be rounded to the nearest double.
double json_to_f64(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return 0;
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: {
        auto text = trim_unicode_space(value.get_ref<const std::string&>());
        if (text.empty())
            return 0;
        // from_chars takes neither a leading '+' nor the forms ".5" and "5." the way we need
        // for every case, so check the grammar first and let strtod do the reading.
        std::string word(text);
        size_t i = 0;
        // The sign is skipped for the checks only; strtod later reads the word with its sign.
        if (i < word.size() && (word[i] == '+' || word[i] == '-'))
            ++i;
        std::string rest = to_lower_unicode(word.substr(i));
        if (rest == "inf" || rest == "infinity" || rest == "nan") {
            double special = rest == "nan" ? NAN : INFINITY;
            return word[0] == '-' ? -special : special;
        }
        size_t digits = 0;
        size_t j = i;
        while (j < word.size() && std::isdigit(static_cast<unsigned char>(word[j])))
            ++j, ++digits;
        if (j < word.size() && word[j] == '.') {
            ++j;
            while (j < word.size() && std::isdigit(static_cast<unsigned char>(word[j])))
                ++j, ++digits;
        }
        // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and
        // "-" do not.
        if (digits == 0)
            return NAN;
        if (j < word.size() && (word[j] == 'e' || word[j] == 'E')) {
            ++j;
            if (j < word.size() && (word[j] == '+' || word[j] == '-'))
                ++j;
            size_t exponent_digits = 0;
            while (j < word.size() && std::isdigit(static_cast<unsigned char>(word[j])))
                ++j, ++exponent_digits;
            if (exponent_digits == 0)
                return NAN;
        }
        // The whole word must be used up, so "12abc" is NaN. "0x10" stops at the x and is refused
        // too, although strtod alone would read it as hexadecimal.
        if (j != word.size())
            return NAN;
        return std::strtod(word.c_str(), nullptr);
    }
    default: return NAN;
    }
}

// Null, false and every zero become empty text, and true becomes "true". Strings come back without
// quotes, while lists and objects come back as compact JSON, so an empty list gives "[]". A NaN is
// not equal to 0 and prints as null.
std::string json_to_text(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
        if (json_to_f64(value) == 0)
            return "";
        return json_dump(value);
    case Json::value_t::string: return value.get<std::string>();
    default: return json_dump(value);
    }
}

// Strings are judged by length alone, so "0" is true although json_to_f64 makes it 0. Lists and
// objects are true even when empty, and so is NaN.
bool json_truthy(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float: return json_to_f64(value) != 0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    default: return true;
    }
}

void reserve_json_members(Json& object, std::size_t more)
{
    // Values that are not objects are left alone. The room is for members beyond those already
    // there.
    if (object.is_object())
        object.get_ref<Json::object_t&>().reserve(object.size() + more);
}

void merge_json_object(Json& target, const Json& source)
{
    // Works on a copy, so `source` stays untouched.
    merge_json_object(target, Json(source));
}

// The merge is one level deep: {"a":{"x":1}} with {"a":{"y":2}} gives {"a":{"y":2}}. Known keys
// keep their place and new ones follow in source order. If either side is not an object nothing
// happens, so a null target stays null.
void merge_json_object(Json& target, Json&& source)
{
    if (!target.is_object() || !source.is_object())
        return;
    reserve_json_members(target, source.size());
    // Moving leaves the keys of `source` in place with null values.
    for (auto& [key, item] : source.get_ref<Json::object_t&>())
        target[key] = std::move(item);
}

// For an object these are the member values in order, without keys. Null gives an empty list, and
// a single plain value gives a list of one.
std::vector<std::string> json_values_to_texts(const Json& values)
{
    std::vector<std::string> texts;
    for (auto const& value : values)
        texts.push_back(json_to_text(value));
    return texts;
}

std::optional<Json> read_json_file(const fs::path& path)
{
    auto text = read_utf8_file(path);
    if (!text)
        return std::nullopt;
    std::string_view rest = *text;
    // Every leading byte order mark is dropped, not just one. `rest` only points into `text`,
    // which therefore has to live until the parse is done.
    while (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    return parse_json(rest);
}

// Members of the file win over the defaults: {"a":1,"b":2} with a file of {"b":3} gives
// {"a":1,"b":3}. A file that is unreadable, malformed or not an object leaves the defaults as they
// are.
Json read_json_object_file(const fs::path& path, Json defaults)
{
    Json result = defaults.is_object() ? std::move(defaults) : Json::object();
    if (auto file = read_json_file(path); file && file->is_object())
        merge_json_object(result, *file);
    return result;
}

std::optional<std::uint64_t> json_whole_number(const Json& value)
{
    // The reader stores integers without a minus sign as unsigned, so 5 passes while 5.0, 5e0 and
    // -5 do not. A Json built in code from a signed int is refused as well, even when positive.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    return std::nullopt;
}
