#pragma once
// The assistant's settings: one object under the desktop settings key `assist`,
// its built-in defaults and the merge that lays stored values and patches over them.
#include "assist/assist_state.hpp"

#include <expected>
#include <string>
#include <string_view>

std::string period_label(std::string_view period);
Json assist_defaults();
// Objects merge key by key; any other `over` replaces `base`. Keys that would
// reach an object's prototype in the page are never carried over.
Json merge_json_defaults(const Json& base, const Json& over);
// The first-use step: the stored settings without their outdated layouts,
// over the defaults, with the period list cleaned.
Json settings_from_stored(const Json& stored);
Json assist_settings();
// A patch that is not an object is refused and changes nothing.
std::expected<Json, std::string> assist_settings_set(const Json& patch);

// Members read with their fall-backs.
const Json* member(const Json& object, std::string_view key);
std::string member_text(const Json& object, std::string_view key);
bool member_is_true(const Json& object, std::string_view key);
