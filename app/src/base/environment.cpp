/*
 * Binds each variable name to a type, a default and a limit, and leaves the parsing to the
 * env_setting functions, except in worker_threads, which does its own. Which of them a getter uses
 * decides how an empty value counts: env_value passes it on, env_text treats it as unset, and the
 * numeric ones fall back to the default. Nothing is cached, so two calls can differ if the
 * environment changes between them.
 */
#include "base/environment.hpp"

#include "base/env_setting.hpp"
#include "base/files.hpp"

#include <glib.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace environment {

// An unset variable gives nothing and an empty one gives an empty string, so callers have to
// handle both.
std::optional<std::string> home() { return env_value("HOME"); }
std::optional<std::string> search_path() { return env_value("PATH"); }
std::optional<std::string> display() { return env_value("DISPLAY"); }
std::optional<std::string> x_authority() { return env_value("XAUTHORITY"); }
std::optional<std::string> session_bus() { return env_value("DBUS_SESSION_BUS_ADDRESS"); }
// The caller passes the full variable name, prefix included.
std::optional<std::string> xdg_folder(const char* name) { return env_value(name); }
std::optional<std::string> euler_api_key() { return env_value("EULER_API_KEY"); }

std::optional<std::filesystem::path> installation_root()
{
    auto value = env_value("FERNWICK_DIR");
    // An empty value is valid UTF-8 and gives an empty path, not nothing.
    if (!value || !g_utf8_validate(value->c_str(), -1, nullptr))
        return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<unsigned> worker_threads()
{
    const char* text = std::getenv("FW_WORKER_THREADS");
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // strtoul is looser than env_unsigned: it takes leading blanks and a sign, so " 8" gives 8.
    // "8x" fails on the end check, an empty text on `end != text`, and "-1" wraps to a huge number
    // that the upper limit refuses.
    if (end != text && *end == '\0' && value > 0 && value <= 256)
        return static_cast<unsigned>(value);
    return std::nullopt;
}

std::optional<std::string> core_port_text() { return env_value("FW_PORT"); }
// "1500" gives 1.5 s here, while "1.5", "0" and "" give the default of 2 s.
std::chrono::milliseconds core_poll_interval() { return env_milliseconds("FW_CORE_POLL_MS", 2s); }
std::chrono::milliseconds core_watch_limit() { return env_milliseconds("FW_CORE_WATCH_MS", 10s); }
std::chrono::milliseconds line_watch_first() { return env_milliseconds("FW_LINE_WATCH_FIRST_MS", 1200ms); }
std::chrono::milliseconds line_watch_interval() { return env_milliseconds("FW_LINE_WATCH_MS", 3s); }

std::filesystem::path chromium_program() { return env_text("FW_CHROMIUM").value_or("chromium"); }

std::string tiktok_site()
{
    std::string site = "https://www.tiktok.com";
    if (auto chosen = env_text("FW_TIKTOK_SITE")) {
        // valid_utf8 returns sound text unchanged, so comparing its result with the input tests
        // the encoding.
        std::string text = std::move(*chosen);
        // The core takes only valid UTF-8 here; both programs must agree on the address.
        if (valid_utf8(text) == text) {
            // "site//" becomes "site"; a text of slashes alone ends up empty and the default
            // stays.
            while (!text.empty() && text.back() == '/')
                text.pop_back();
            if (!text.empty())
                site = std::move(text);
        }
    }
    return site;
}

std::chrono::milliseconds preview_head_limit() { return env_milliseconds("FW_PREVIEW_HEAD_LIMIT_MS", 10s); }
// A number above the limit is not cut down to it: "5000" gives 256, not 4096.
std::uint64_t preview_connections() { return env_unsigned("FW_PREVIEW_CONNECTIONS", 256, 4096); }
std::chrono::milliseconds overlay_refresh() { return env_milliseconds("FW_OVERLAY_REFRESH_MS", 6s); }
std::chrono::milliseconds overlay_pass() { return env_milliseconds("FW_OVERLAY_PASS_MS", 1s); }

// The limit of 65535 keeps the cast from losing bits. "0" gives 3090 here, so only
// remote_viewing_off can tell that viewing is turned off.
std::uint16_t remote_port() { return static_cast<std::uint16_t>(env_unsigned("FW_REMOTE_PORT", 3090, 65535)); }
// Being set is enough: an empty value or "0" turns it on too.
bool debug_logging() { return env_value("FW_LOG_DEBUG").has_value(); }
// Compares the exact text, so "00" does not count as off.
bool remote_viewing_off() { return env_value("FW_REMOTE_PORT") == "0"; }
std::chrono::milliseconds remote_head_limit() { return env_milliseconds("FW_REMOTE_HEAD_LIMIT_MS", 10s); }
std::chrono::milliseconds remote_capture_start() { return env_milliseconds("FW_REMOTE_CAPTURE_START_MS", 10s); }
std::chrono::milliseconds remote_write_limit() { return env_milliseconds("FW_REMOTE_WRITE_LIMIT_MS", 30s); }
std::chrono::milliseconds remote_failure_log_pause() { return env_milliseconds("FW_REMOTE_FAILURE_LOG_MS", 60s); }
std::uint64_t remote_viewers() { return env_unsigned("FW_REMOTE_VIEWERS", 8, 1024); }
std::uint64_t remote_captures() { return env_unsigned("FW_REMOTE_CAPTURES", 4, 64); }
std::uint64_t remote_connections() { return env_unsigned("FW_REMOTE_CONNECTIONS", 128, 4096); }
std::uint64_t remote_connections_per_address() { return env_unsigned("FW_REMOTE_CONNECTIONS_PER_ADDRESS", 16, 4096); }
std::string loopback_alias_host() { return env_text("FW_LOOPBACK_ALIAS_HOST").value_or("fernwick.localtest.me"); }
std::chrono::milliseconds audio_connect_limit() { return env_milliseconds("FW_AUDIO_CONNECT_MS", 5s); }
std::chrono::milliseconds audio_window_poll() { return env_milliseconds("FW_AUDIO_WINDOW_POLL_MS", 100ms); }
std::chrono::milliseconds audio_device_poll() { return env_milliseconds("FW_AUDIO_DEVICE_POLL_MS", 250ms); }

std::string google_tts_url() { return env_text("FW_GOOGLE_TTS_URL").value_or("https://translate.google.com/translate_tts"); }
std::uint16_t vieneu_port() { return static_cast<std::uint16_t>(env_unsigned("FW_VIENEU_PORT", 8770, 65535)); }
std::uint16_t omni_port() { return static_cast<std::uint16_t>(env_unsigned("FW_OMNI_PORT", 8771, 65535)); }
std::chrono::milliseconds tts_start_round() { return env_milliseconds("FW_TTS_START_ROUND_MS", 1500ms); }
std::uint64_t tts_start_rounds() { return env_unsigned("FW_TTS_START_ROUNDS", 400, 100'000); }
std::chrono::milliseconds tool_probe_limit() { return env_milliseconds("FW_TOOL_PROBE_MS", 8000ms); }
std::chrono::milliseconds omni_progress_interval() { return env_milliseconds("FW_OMNI_PROGRESS_MS", 2000ms); }
std::string pytorch_index_base() { return env_text("FW_PYTORCH_INDEX_URL").value_or("https://download.pytorch.org"); }
std::string uv_release_base() { return env_text("FW_UV_RELEASE_URL").value_or("https://github.com"); }
std::optional<std::string> uv_sha256() { return env_text("FW_UV_SHA256"); }
std::chrono::milliseconds uv_download_limit() { return env_milliseconds("FW_UV_DOWNLOAD_MS", 300'000ms); }
std::optional<std::string> test_speech_log() { return env_text("FW_TEST_SPEECH_LOG"); }
std::optional<std::string> test_speech_answer() { return env_text("FW_TEST_SPEECH_ANSWER"); }

// For these texts an empty variable counts as unset, so a caller sees one case, not two.
std::optional<std::string> update_url() { return env_text("FW_UPDATE_URL"); }
std::optional<std::string> update_ca_file() { return env_text("FW_UPDATE_CA_FILE"); }
// Handed on as text; the number is not parsed or limited here.
std::optional<std::string> update_max_bytes() { return env_text("FW_UPDATE_MAX_BYTES"); }
std::optional<std::string> update_max_unpacked_bytes() { return env_text("FW_UPDATE_MAX_UNPACKED_BYTES"); }
std::optional<std::string> update_public_key() { return env_text("FW_UPDATE_PUBLIC_KEY"); }
std::chrono::milliseconds update_watch_pause() { return env_milliseconds("FW_UPDATE_WATCH_MS", 3s); }
std::chrono::milliseconds update_quit_pause() { return env_milliseconds("FW_UPDATE_QUIT_PAUSE_MS", 300ms); }

} // namespace environment
