#pragma once
// The patterns by which the live session recognises profile links, flags and the
// sign service's rate limits. Built on first use, then shared read-only.
#include "base/regex.hpp"

#include <string>
#include <string_view>

const Regex& tiktok_profile_pattern(); // "(?i)tiktok\.com/@([^/?#]+)"
const Regex& flag_emoji_pattern();     // two regional-indicator symbols in a row
const Regex& non_alnum_run_pattern();  // "[^a-z0-9]+"
const Regex& rate_limit_pattern();     // "(?i)rate.?limit"
const Regex& retry_after_pattern();    // "retryAfter=(\d+)"

// The TikTok user name in what the user typed: a profile link, "@name" or a bare name.
std::string parse_tiktok_username(std::string_view input);
