#include "server/static_files.hpp"

#include "server/byte_range.hpp"
#include "server/file_send.hpp"
#include "server/small_file_cache.hpp"
#include "server/static_path.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "platform/any_case_path.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 40> media_types = { {
    { "html", "text/html; charset=utf-8" },
    { "htm", "text/html; charset=utf-8" },
    { "css", "text/css; charset=utf-8" },
    { "js", "text/javascript; charset=utf-8" },
    { "mjs", "text/javascript; charset=utf-8" },
    { "json", "application/json" },
    { "map", "application/json" },
    { "txt", "text/plain; charset=utf-8" },
    { "xml", "text/xml; charset=utf-8" },
    { "csv", "text/csv; charset=utf-8" },
    { "wasm", "application/wasm" },
    { "pdf", "application/pdf" },
    { "png", "image/png" },
    { "jpg", "image/jpeg" },
    { "jpeg", "image/jpeg" },
    { "gif", "image/gif" },
    { "webp", "image/webp" },
    { "avif", "image/avif" },
    { "svg", "image/svg+xml" },
    { "ico", "image/x-icon" },
    { "bmp", "image/bmp" },
    { "mp3", "audio/mpeg" },
    { "wav", "audio/wav" },
    { "ogg", "audio/ogg" },
    { "oga", "audio/ogg" },
    { "opus", "audio/ogg" },
    { "m4a", "audio/mp4" },
    { "aac", "audio/aac" },
    { "flac", "audio/flac" },
    { "weba", "audio/webm" },
    { "mp4", "video/mp4" },
    { "webm", "video/webm" },
    { "ogv", "video/ogg" },
    { "woff", "font/woff" },
    { "woff2", "font/woff2" },
    { "ttf", "font/ttf" },
    { "otf", "font/otf" },
    { "glb", "model/gltf-binary" },
    { "gltf", "model/gltf+json" },
    { "zip", "application/zip" },
} };

constexpr std::array<const char*, 7> day_names = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
constexpr std::array<const char*, 12> month_names = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

// The HTTP date form of a time, independent of the process locale.
std::string http_date(std::time_t when)
{
    std::tm parts {};
    gmtime_r(&when, &parts);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", day_names[parts.tm_wday], parts.tm_mday,
        month_names[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

int month_index(std::string_view name)
{
    for (int i = 0; i < 12; ++i)
        if (name == month_names[i])
            return i;
    return -1;
}

// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::time_t> parse_http_date(std::string_view text)
{
    std::string copy(text);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[4] = {};
    char weekday[16] = {};
    std::tm parts {};
    if (std::sscanf(copy.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", weekday, &day, month, &year, &hour, &minute, &second) == 7) {
    } else if (std::sscanf(copy.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT", weekday, &day, month, &year, &hour, &minute, &second) == 7) {
        year += year < 70 ? 2000 : 1900;
    } else if (std::sscanf(copy.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d", weekday, month, &day, &hour, &minute, &second, &year) == 7) {
    } else {
        return std::nullopt;
    }
    int month_number = month_index(month);
    if (month_number < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    parts.tm_year = year - 1900;
    parts.tm_mon = month_number;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return timegm(&parts);
}

bool inside(const fs::path& root, const fs::path& target)
{
    auto relative = target.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// How long a file must have stood unchanged before it is kept in memory (see settled);
// FW_FILE_SETTLE_MS, so that tests need not wait.
std::chrono::milliseconds settle_time()
{
    static const auto settle = millis_setting("FW_FILE_SETTLE_MS", std::chrono::seconds(2));
    return settle;
}

// The headers that narrow or replace a file answer, as views into whoever holds them.
struct AnswerConditions {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_range;
    std::optional<std::string_view> if_modified_since;
    std::optional<std::string_view> if_unmodified_since;
};

AnswerConditions conditions_in(const http::fields& headers)
{
    return AnswerConditions {
        first_header(headers, http::field::range),
        first_header(headers, http::field::if_range),
        first_header(headers, http::field::if_modified_since),
        first_header(headers, http::field::if_unmodified_since),
    };
}

std::optional<std::string> owned(std::optional<std::string_view> text)
{
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

std::optional<std::string_view> viewed(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// What a static file request asks for, copied out of the request for the blocking pool.
struct StaticFileRequest {
    fs::path root;
    fs::path relative;
    bool folder_wanted = false;
    std::string full_path;
    std::string query;
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    std::optional<std::string> if_modified_since;
    std::optional<std::string> if_unmodified_since;
    bool any_case = false;
    bool within_parent = false;

    AnswerConditions conditions() const
    {
        return AnswerConditions { viewed(range), viewed(if_range), viewed(if_modified_since), viewed(if_unmodified_since) };
    }
};

HttpAnswer not_found() { return empty_answer(http::status::not_found); }

// The file went short between its size and its read: the size told cannot be kept.
HttpAnswer changed_while_read() { return text_answer(http::status::service_unavailable, "Tệp đang thay đổi, hãy thử lại."); }

struct Located {
    fs::path path;
    bool exact = true; // found by its name as asked, not by a match in another case
};

// The canonical path of `relative` under `root`, matched in any case when the request allows it.
std::optional<Located> locate(const fs::path& root, const fs::path& relative, bool any_case)
{
    std::error_code ec;
    auto target = fs::canonical(root / relative, ec);
    if (!ec)
        return Located { std::move(target), true };
    if (!any_case)
        return std::nullopt;
    auto found = find_any_case(root, relative);
    if (!found)
        return std::nullopt;
    target = fs::canonical(*found, ec);
    return ec ? std::nullopt : std::optional<Located>(Located { std::move(target), false });
}

// The name the cache keeps a request's file under: the path as asked, whose stat follows
// every link the way the request does, so that a link moved elsewhere shows as another file.
std::string cache_name_for(const fs::path& root, const fs::path& relative, bool folder_wanted)
{
    auto probe = root / relative;
    if (folder_wanted)
        probe /= "index.html";
    return probe.native();
}

// The file a request names below the root, or the answer instead of one: a folder asked
// without its "/" is redirected there, and one asked with it gives its index.html.
std::variant<Located, HttpAnswer> find_static_target(const StaticFileRequest& ask)
{
    std::error_code ec;
    auto root = fs::canonical(ask.root, ec);
    if (ec)
        return not_found();
    // Every file found below is inside the root's real place, so a root inside the
    // boundary keeps them all there.
    if (ask.within_parent) {
        auto boundary = fs::canonical(ask.root.parent_path(), ec);
        if (ec || !(root == boundary || inside(boundary, root)))
            return not_found();
    }
    auto located = locate(root, ask.relative, ask.any_case);
    if (!located || !(located->path == root || inside(root, located->path)))
        return not_found();
    auto target = std::move(*located);
    if (fs::is_directory(target.path, ec)) {
        if (!ask.folder_wanted) {
            auto answer = empty_answer(http::status::temporary_redirect);
            // "//name/" would send the browser to the host "name".
            auto location = ask.full_path + "/";
            auto leading = location.find_first_not_of("/\\");
            location = "/" + location.substr(leading == std::string::npos ? location.size() : leading);
            if (!ask.query.empty())
                location += "?" + ask.query;
            answer.headers.set(http::field::location, location);
            return answer;
        }
        auto index = locate(target.path, "index.html", ask.any_case);
        if (!index || !inside(root, index->path))
            return not_found();
        index->exact = index->exact && target.exact;
        target = std::move(*index);
    } else if (ask.folder_wanted) {
        return not_found();
    }
    return target;
}

// The answer the conditional headers give for a file last modified at `modified`,
// when they give one instead of the file.
std::optional<http::status> check_conditions(const AnswerConditions& ask, std::time_t modified)
{
    if (ask.if_unmodified_since && !ask.if_unmodified_since->empty()) {
        if (auto limit = parse_http_date(*ask.if_unmodified_since); limit && modified > *limit)
            return http::status::precondition_failed;
    }
    if (ask.if_modified_since && !ask.if_modified_since->empty()) {
        if (auto since = parse_http_date(*ask.if_modified_since); since && modified <= *since)
            return http::status::not_modified;
    }
    return std::nullopt;
}

// Narrows the whole-file answer to the asked range; false when the range cannot be served.
bool apply_range(const AnswerConditions& ask, std::time_t modified, std::uint64_t size, HttpAnswer& answer)
{
    bool range_applies = ask.range.has_value();
    if (range_applies && ask.if_range) {
        // A range is only for the version the client already has part of.
        auto version = parse_http_date(*ask.if_range);
        range_applies = version && *version == modified;
    }
    if (!range_applies)
        return true;
    ByteRange range;
    switch (parse_range(*ask.range, size, range)) {
    case RangeOutcome::whole: break;
    case RangeOutcome::unsatisfiable: return false;
    case RangeOutcome::part:
        answer.status = http::status::partial_content;
        answer.headers.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        answer.file->offset = range.first;
        answer.file->length = range.last - range.first + 1;
        break;
    }
    return true;
}

// The answer for a found file, from what is known of it, with `body` as its bytes.
HttpAnswer file_answer(const AnswerConditions& ask, const CachedFile& facts, FileSlice body)
{
    auto modified = facts.identity.modified.tv_sec;
    auto size = static_cast<std::uint64_t>(facts.identity.size);
    auto base_answer = [&](http::status status) {
        auto answer = empty_answer(status);
        answer.headers.set(http::field::last_modified, facts.last_modified);
        return answer;
    };
    if (auto condition = check_conditions(ask, modified))
        return base_answer(*condition);

    auto answer = base_answer(http::status::ok);
    answer.headers.set(http::field::content_type, facts.content_type);
    answer.headers.set(http::field::accept_ranges, "bytes");
    body.offset = 0;
    body.length = size;
    answer.file = std::move(body);
    if (!apply_range(ask, modified, size, answer)) {
        auto refusal = base_answer(http::status::range_not_satisfiable);
        refusal.headers.set(http::field::content_range, fmt::format("bytes */{}", size));
        return refusal;
    }
    return answer;
}

// A small part of a large file is read here, on the pool, to go out with its header.
bool read_small_part(FileSlice& slice)
{
    if (!slice.descriptor || slice.length > small_file_limit)
        return true;
    auto bytes = read_file_range(*slice.descriptor, slice.offset, slice.length);
    if (!bytes)
        return false;
    slice = FileSlice { nullptr, std::make_shared<const std::string>(std::move(*bytes)), 0, slice.length };
    return true;
}

HttpAnswer resolve_static(const StaticFileRequest& ask)
{
    auto found = find_static_target(ask);
    if (auto* answer = std::get_if<HttpAnswer>(&found))
        return std::move(*answer);
    auto const& target = std::get<Located>(found);

    // Non-blocking, so that a FIFO in the folder cannot hold a pool thread; only regular
    // files pass the check below.
    int descriptor = ::open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return not_found();
    auto file = std::shared_ptr<int>(new int(descriptor), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
        return not_found();
    auto read_at = std::chrono::system_clock::now();
    auto size = static_cast<std::uint64_t>(info.st_size);
    auto facts = std::make_shared<CachedFile>(
        CachedFile { identity_of(info), content_type_for(target.path.filename().string()), http_date(info.st_mtim.tv_sec), nullptr });

    FileSlice body { file, nullptr, 0, size };
    if (size <= small_file_limit) {
        auto bytes = read_file_range(descriptor, 0, size);
        if (!bytes)
            return changed_while_read();
        facts->bytes = std::make_shared<const std::string>(std::move(*bytes));
        body = FileSlice { nullptr, facts->bytes, 0, size };
        // A file found in another case is not kept: a file of the exact name may come later and must win.
        if (target.exact && settled(info.st_ctim, read_at, settle_time()))
            small_file_cache().keep(cache_name_for(ask.root, ask.relative, ask.folder_wanted), facts);
    }
    auto answer = file_answer(ask.conditions(), *facts, std::move(body));
    if (answer.file && !read_small_part(*answer.file))
        return changed_while_read();
    return answer;
}

// The answer from memory when the file was kept and is still the same.
std::optional<HttpAnswer> answer_from_cache(const fs::path& root, const fs::path& relative, bool folder_wanted, const http::fields& headers)
{
    auto name = cache_name_for(root, relative, folder_wanted);
    auto cached = small_file_cache().find(name);
    if (!cached)
        return std::nullopt;
    // The one file call made on the connection's thread: a stat of a name just served
    // reads only what the system holds in memory.
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(identity_of(info) == cached->identity)) {
        small_file_cache().forget(name, cached);
        return std::nullopt;
    }
    return file_answer(conditions_in(headers), *cached, FileSlice { nullptr, cached->bytes, 0, 0 });
}

} // namespace

std::string_view content_type_for(std::string_view file_name)
{
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == file_name.size())
        return "application/octet-stream";
    auto extension = to_lower_ascii(file_name.substr(dot + 1));
    for (auto const& [known, type] : media_types)
        if (known == extension)
            return type;
    return "application/octet-stream";
}

asio::awaitable<HttpAnswer> serve_static_files(fs::path root, const HttpRequest& request, std::string_view below,
    StaticFileOptions options)
{
    auto method = request.head.method();
    if (method != http::verb::get && method != http::verb::head) {
        auto refusal = refusal_answer(http::status::method_not_allowed);
        refusal.headers.set(http::field::allow, "GET,HEAD");
        co_return refusal;
    }
    auto relative = safe_relative_path(below);
    if (!relative)
        co_return not_found();
    bool folder_wanted = !below.empty() && (below.back() == '/' || below.back() == '\\');
    auto const& headers = request.head.base();
    if (auto answer = answer_from_cache(root, *relative, folder_wanted, headers))
        co_return std::move(*answer);

    StaticFileRequest ask;
    ask.root = std::move(root);
    ask.relative = std::move(*relative);
    ask.folder_wanted = folder_wanted;
    ask.full_path = request.path;
    ask.query = request.query;
    auto conditions = conditions_in(headers);
    ask.range = owned(conditions.range);
    ask.if_range = owned(conditions.if_range);
    ask.if_modified_since = owned(conditions.if_modified_since);
    ask.if_unmodified_since = owned(conditions.if_unmodified_since);
    ask.any_case = options.any_case;
    ask.within_parent = options.within_parent;
    // Named first (see run_blocking).
    auto resolve = [ask = std::move(ask)] { return resolve_static(ask); };
    co_return co_await run_blocking(std::move(resolve));
}
