#pragma once
// Where the capture views go: the TikTok site (FW_TIKTOK_SITE, as the core reads
// it, so tests point both at one local fake) and its live pages.
#include <string>
#include <string_view>

// The site without a trailing "/"; "https://www.tiktok.com" unless FW_TIKTOK_SITE is set.
std::string tiktok_site();
// Every byte outside A–Z a–z 0–9 - . _ ~ as %XX, so a name stays one path segment.
std::string percent_encode_segment(std::string_view text);
// "{site}/@{name}/live?lang=en"
std::string channel_live_address(std::string_view name);
// "{site}/live?lang=en"
std::string general_live_address();
