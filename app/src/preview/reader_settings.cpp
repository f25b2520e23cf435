/*
 * Reads the reader's settings by starting from the defaults and overwriting only members that are
 * present with the right type, so damaged settings never cause a failure.
 */
#include "preview/reader_settings.hpp"

#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

void take_text(const Json& reader, const char* key, std::string& into)
{
    auto found = reader.find(key);
    if (found != reader.end() && found->is_string())
        into = found->get<std::string>();
}

// Whole numbers are accepted too and become doubles. The value is not limited to a range, so
// callers get what was stored.
void take_number(const Json& reader, const char* key, double& into)
{
    auto found = reader.find(key);
    if (found != reader.end() && found->is_number())
        into = found->get<double>();
}

}

ReaderSettings reader_settings()
{
    ReaderSettings settings;
    Json assist = settings_get("assist");
    if (!assist.is_object())
        return settings;
    auto reader = assist.find("reader");
    if (reader == assist.end() || !reader->is_object())
        return settings;
    take_text(*reader, "engine", settings.engine);
    take_text(*reader, "voice", settings.voice);
    take_number(*reader, "rate", settings.rate);
    take_number(*reader, "volume", settings.volume);
    return settings;
}
