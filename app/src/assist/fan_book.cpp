/*
 * Loads, changes and saves the fan books, one JSON file for each file stem derived from a channel
 * name. A book is read from disk on first use and then stays in the shared state; changes mark it
 * dirty, and save_fan_book writes the marked ones. Saving takes the save lock first and the
 * assistant's lock second, so it must not be called while the assistant's lock is held. The
 * remaining functions give the day keys, empty counters and rounding for the figures kept in
 * books.
 */
#include "assist/fan_book.hpp"

#include "base/app_log.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "assist/unicode_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

namespace {

constexpr std::size_t stem_length = 60;
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Upper case is left out because fan_book_stem lowers the name before testing it.
bool is_stem_character(char32_t point)
{
    return (point >= U'a' && point <= U'z') || (point >= U'0' && point <= U'9') || point == U'.' || point == U'_'
        || point == U'-';
}

// Users whose totals are all zero were never really seen; a day stored as a bare
// number is the older form of its points.
Json cleaned_user(const Json& user, bool& keep)
{
    keep = true;
    if (!user.is_object())
        return user;
    // Only a user with a totals object `n` can be dropped here, and an empty one counts as all
    // zero. A user without `n` is kept.
    if (auto totals = user.find("n"); totals != user.end() && totals->is_object()) {
        bool any = false;
        for (const auto& [name, value] : totals->items())
            if (value.is_number() && value.get<double>() != 0)
                any = true;
        if (!any) {
            keep = false;
            return user;
        }
    }
    Json cleaned = user;
    if (auto days = cleaned.find("days"); days != cleaned.end() && days->is_object()) {
        for (auto& [day, value] : days->items()) {
            if (!value.is_number())
                continue;
            // A day stored as 7 becomes s 7 with d, l and c at 0, the same shape as a new day.
            Json counters = empty_counters();
            counters["s"] = value;
            value = counters;
        }
    }
    return cleaned;
}

// The save lock keeps two saves from writing one file together; the temporary
// names are unique as well (write_file_unique), so a file is never half of two writes.
std::mutex& save_lock()
{
    static std::mutex lock;
    return lock;
}

std::optional<Json> parse_book_file(const std::string& bytes)
{
    std::string_view text = bytes;
    if (text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());
    Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded())
        return std::nullopt;
    return root;
}

FanBook read_book(const std::string& stem, std::string_view channel)
{
    FanBook book;
    book.name = stem;
    book.channel = std::string(channel);
    auto path = fan_book_path(stem);
    // An absent file, or a root that is no object, leads to the same result: a book without
    // viewers, with live 1 and last time 0.
    Json root = Json::object();
    if (auto bytes = read_whole_file(path)) {
        if (auto parsed = parse_book_file(*bytes)) {
            root = std::move(*parsed);
        } else {
            // The damaged file is moved aside so that the next save of this book does not write
            // over it.
            auto kept = path;
            kept += ".bad";
            std::error_code failed;
            std::filesystem::rename(path, kept, failed);
            append_app_log(fmt::format("[Đọc bình luận] Sổ fan {} hỏng, đã giữ lại thành {}", path.filename().string(),
                                       kept.filename().string()));
        }
    }
    const Json* users = root.is_object() ? &root["users"] : nullptr;
    if (users && users->is_object()) {
        for (const auto& [key, user] : users->items()) {
            bool keep = true;
            Json cleaned = cleaned_user(user, keep);
            if (keep)
                book.users.append(key, std::move(cleaned));
        }
    }
    // `contains` comes first because operator[] would insert a missing key. In an ordered_json
    // that can move the members and leave the pointers taken here dangling.
    const Json* live_id = root.is_object() && root.contains("liveId") ? &root["liveId"] : nullptr;
    const Json* last_at = root.is_object() && root.contains("lastAt") ? &root["lastAt"] : nullptr;
    book.live_id = exact_int64(live_id).value_or(1);
    book.last_at = exact_int64(last_at).value_or(0);
    return book;
}

// The save follows after the state lock is released, since save_fan_book takes that lock itself
// and the mutex is not recursive.
template<class Change>
Json change_book(std::string_view channel, Change change)
{
    Json reply = with_assist_state([&](AssistState& state) {
        FanBook& book = load_fan_book(state, channel);
        return change(state, book);
    });
    save_fan_book();
    return reply;
}

}

// The parser stores numbers without a minus sign as unsigned, so both kinds are handled.
// 9223372036854775807 passes and one more is refused, as are fractions such as 5.0, instead of
// being converted.
std::optional<std::int64_t> exact_int64(const Json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    return std::nullopt;
}

std::string fan_book_stem(std::string_view channel)
{
    if (channel.empty())
        return "_thu";
    // Cut by code points after lowering. Each remaining point gives one ASCII byte, so the stem
    // has at most 60 bytes. "Shop 1/A" becomes "shop_1_a"; with the slash replaced, the name
    // cannot lead into another folder.
    auto points = to_code_points(unicode_lower(channel));
    if (points.size() > stem_length)
        points.resize(stem_length);
    std::string stem;
    for (char32_t point : points)
        stem += is_stem_character(point) ? static_cast<char>(point) : '_';
    return stem.empty() ? std::string("_khong_ten") : stem;
}

std::filesystem::path fan_book_path(std::string_view stem)
{
    return data_dir() / "fans" / fmt::format("{}.json", stem);
}

// The caller holds the assistant's lock, also during the file read on first use. The reference
// stays valid when other books are added, because a std::map does not move its elements.
FanBook& load_fan_book(AssistState& state, std::string_view channel)
{
    std::string stem = fan_book_stem(channel);
    auto found = state.books.find(stem);
    if (found != state.books.end())
        return found->second;
    return state.books.emplace(stem, read_book(stem, channel)).first->second;
}

Json fan_book_to_json(const FanBook& book)
{
    Json file = Json::object();
    file["channel"] = book.channel;
    file["liveId"] = book.live_id;
    file["lastAt"] = book.last_at;
    file["users"] = book.users.to_json();
    return file;
}

std::string fan_book_text(const FanBook& book)
{
    // Invalid UTF-8 in a name is written as the replacement character; the default handler would
    // throw instead.
    return fan_book_to_json(book).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void save_fan_book()
{
    // Held across both the snapshot and the writing. Otherwise an older snapshot could reach the
    // file after a newer one.
    std::lock_guard saving(save_lock());
    std::vector<std::pair<std::string, std::string>> marked;
    // The texts are made under the state lock, but the files are written after it is released, so
    // live events do not wait for the disk.
    with_assist_state([&marked](AssistState& state) {
        for (auto& [stem, book] : state.books) {
            if (!book.dirty)
                continue;
            book.dirty = false;
            marked.emplace_back(stem, fan_book_text(book));
        }
        state.books_unsaved_since.reset();
    });
    for (const auto& [stem, text] : marked)
        if (auto written = write_file_unique(fan_book_path(stem), text); !written)
            append_app_log(fmt::format("[Đọc bình luận] Không lưu được sổ fan {}: {}", stem, written.error()));
}

void mark_fan_book_changed(AssistState& state, FanBook& book)
{
    book.dirty = true;
    // Only the first change after a save sets the time. With a limit of 5 seconds and changes at
    // 10, 12 and 14, the books are due at 15; steady traffic cannot put the save off.
    if (!state.books_unsaved_since)
        state.books_unsaved_since = std::chrono::steady_clock::now();
}

bool fan_books_due(const AssistState& state, std::chrono::steady_clock::time_point now, std::chrono::milliseconds longest)
{
    return state.books_unsaved_since && now - *state.books_unsaved_since >= longest;
}

Json reset_fan_book(std::string_view channel)
{
    return change_book(channel, [](AssistState& state, FanBook& book) {
        // Clearing gives the table a new generation, which shows the kept rankings to be out of
        // date. The live number and the last time remain.
        book.users.clear();
        mark_fan_book_changed(state, book);
        return Json(true);
    });
}

Json start_new_live(std::string_view channel)
{
    return change_book(channel, [](AssistState& state, FanBook& book) {
        book.live_id += 1;
        mark_fan_book_changed(state, book);
        return Json(book.live_id);
    });
}

Json fan_book_summary(std::string_view channel)
{
    return with_assist_state([&](AssistState& state) {
        FanBook& book = load_fan_book(state, channel);
        Json summary = Json::object();
        summary["channel"] = book.channel;
        summary["users"] = book.users.size();
        return summary;
    });
}

std::string day_key(std::int64_t ms)
{
    // Rounds down also before 1970: -1 ms gives second -1, where plain division would give 0,
    // while -1000 ms gives -1 as well. The day is then taken in the machine's local time zone.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm local {};
    if (!localtime_r(&seconds, &local))
        return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d", &local) == 0)
        return {};
    return text;
}

Json empty_counters()
{
    Json counters = Json::object();
    counters["s"] = 0;
    counters["d"] = 0;
    counters["l"] = 0;
    counters["c"] = 0;
    return counters;
}

// Gives whole results as integers so that they print without a fraction: 12.34 becomes 12.3 and
// 12.04 becomes 12. Halves round away from zero, so 0.25 gives 0.3. A result that is not finite
// becomes null.
Json round_to_tenth(double value)
{
    double rounded = std::round(value * 10) / 10;
    if (!std::isfinite(rounded))
        return nullptr;
    if (rounded != std::trunc(rounded))
        return rounded;
    // This bound is 2 to the power 63, the first double beyond the integer range. Converting it or
    // anything larger would be undefined, so the value is held at the limit.
    if (rounded >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}
