#pragma once
// Every environment variable the desktop program reads, with its default and its
// limits. Tests shorten the waits and point the program at local fakes through them;
// the defaults are for real use. Each is read when it is asked for, so a test may set
// one before it starts what uses it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace environment {

// ---- Variables of the system and the session: the value as set, empty included.
std::optional<std::string> home();                 // HOME
std::optional<std::string> search_path();          // PATH
std::optional<std::string> display();              // DISPLAY
std::optional<std::string> x_authority();          // XAUTHORITY
std::optional<std::string> session_bus();          // DBUS_SESSION_BUS_ADDRESS
std::optional<std::string> xdg_folder(const char* name); // XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, …
std::optional<std::string> euler_api_key();        // EULER_API_KEY, shared with the core

// ---- The program's place and size.
// FERNWICK_DIR, when valid UTF-8: the installation root in place of the executable's folder.
std::optional<std::filesystem::path> installation_root();
// FW_WORKER_THREADS, 1 to 256; the same knob sizes the core's runtime.
std::optional<unsigned> worker_threads();
// FW_LOG_DEBUG set at all: connection errors and resets are logged too.
bool debug_logging();

// ---- The core.
// FW_PORT as set; the core's port is 3001 when it is unset or no port.
std::optional<std::string> core_port_text();
std::chrono::milliseconds core_poll_interval(); // FW_CORE_POLL_MS, 2 s
std::chrono::milliseconds core_watch_limit();   // FW_CORE_WATCH_MS, 10 s
std::chrono::milliseconds line_watch_first();   // FW_LINE_WATCH_FIRST_MS, 1.2 s
std::chrono::milliseconds line_watch_interval(); // FW_LINE_WATCH_MS, 3 s

// ---- Game windows, previews and TikTok views.
std::filesystem::path chromium_program(); // FW_CHROMIUM, else "chromium"
// FW_TIKTOK_SITE, valid UTF-8 without trailing "/", else https://www.tiktok.com; the
// core reads the same variable by the same rule.
std::string tiktok_site();
// FW_PREVIEW_HEAD_LIMIT_MS, 10 s: a request not arrived in this time, or an answer not
// taken in it, ends its connection (every client is on this machine and asks at once).
std::chrono::milliseconds preview_head_limit();
std::uint64_t preview_connections();            // FW_PREVIEW_CONNECTIONS, 256 (up to 4096)
std::chrono::milliseconds overlay_refresh();    // FW_OVERLAY_REFRESH_MS, 6 s
std::chrono::milliseconds overlay_pass();       // FW_OVERLAY_PASS_MS, 1 s

// ---- Remote viewing.
std::uint16_t remote_port();                          // FW_REMOTE_PORT, 3090
bool remote_viewing_off();                            // FW_REMOTE_PORT is "0"
std::chrono::milliseconds remote_head_limit();        // FW_REMOTE_HEAD_LIMIT_MS, 10 s: a head not in by then is dropped
std::chrono::milliseconds remote_capture_start();     // FW_REMOTE_CAPTURE_START_MS, 10 s
// FW_REMOTE_WRITE_LIMIT_MS, 30 s: a viewer that takes no frame or chunk within this is gone.
std::chrono::milliseconds remote_write_limit();
std::chrono::milliseconds remote_failure_log_pause(); // FW_REMOTE_FAILURE_LOG_MS, 60 s
std::uint64_t remote_viewers();                       // FW_REMOTE_VIEWERS, 8 (up to 1024)
std::uint64_t remote_captures();                      // FW_REMOTE_CAPTURES, 4 (up to 64)
std::uint64_t remote_connections();                   // FW_REMOTE_CONNECTIONS, 128 (up to 4096)
std::uint64_t remote_connections_per_address();       // FW_REMOTE_CONNECTIONS_PER_ADDRESS, 16 (up to 4096)
std::string loopback_alias_host();                    // FW_LOOPBACK_ALIAS_HOST, fernwick.localtest.me
std::chrono::milliseconds audio_connect_limit();      // FW_AUDIO_CONNECT_MS, 5 s
std::chrono::milliseconds audio_window_poll();        // FW_AUDIO_WINDOW_POLL_MS, 100 ms
std::chrono::milliseconds audio_device_poll();        // FW_AUDIO_DEVICE_POLL_MS, 250 ms

// ---- Speech.
std::string google_tts_url();                    // FW_GOOGLE_TTS_URL
std::uint16_t vieneu_port();                     // FW_VIENEU_PORT, 8770
std::uint16_t omni_port();                       // FW_OMNI_PORT, 8771
std::chrono::milliseconds tts_start_round();     // FW_TTS_START_ROUND_MS, 1.5 s
std::uint64_t tts_start_rounds();                // FW_TTS_START_ROUNDS, 400 (up to 100,000)
std::chrono::milliseconds tool_probe_limit();    // FW_TOOL_PROBE_MS, 8 s
std::chrono::milliseconds omni_progress_interval(); // FW_OMNI_PROGRESS_MS, 2 s
std::string pytorch_index_base();                // FW_PYTORCH_INDEX_URL, https://download.pytorch.org
std::string uv_release_base();                   // FW_UV_RELEASE_URL, https://github.com
std::optional<std::string> uv_sha256();          // FW_UV_SHA256, else the pinned digest
std::chrono::milliseconds uv_download_limit();   // FW_UV_DOWNLOAD_MS, 300 s
// FW_TEST_SPEECH_LOG and FW_TEST_SPEECH_ANSWER: the reader's speech recorded, not spoken.
std::optional<std::string> test_speech_log();
std::optional<std::string> test_speech_answer();

// ---- Updates.
std::optional<std::string> update_url();               // FW_UPDATE_URL
std::optional<std::string> update_ca_file();           // FW_UPDATE_CA_FILE
std::optional<std::string> update_max_bytes();         // FW_UPDATE_MAX_BYTES
std::optional<std::string> update_max_unpacked_bytes(); // FW_UPDATE_MAX_UNPACKED_BYTES
std::optional<std::string> update_public_key();        // FW_UPDATE_PUBLIC_KEY (test builds only)
std::chrono::milliseconds update_watch_pause();        // FW_UPDATE_WATCH_MS, 3 s
std::chrono::milliseconds update_quit_pause();         // FW_UPDATE_QUIT_PAUSE_MS, 300 ms
// FW_UPDATE_SETTLE_PAUSE and FW_UPDATE_RETRY_PAUSE are read by the update script itself,
// which runs after the program has ended.

} // namespace environment
