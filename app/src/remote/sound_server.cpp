/*
 * Opens a link to the sound server and logs changes of state alone, through a flag shared by all
 * callers that holds whether the latest attempt failed.
 */
#include "remote/sound_server.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"

#include <atomic>

namespace {

std::atomic<bool> server_missing { false };

} // namespace

std::expected<std::unique_ptr<PulseLink>, std::string> connect_sound_server()
{
    auto link = PulseLink::connect(environment::audio_connect_limit());
    if (!link) {
        // exchange hands back the old value, so among captures failing together just one logs.
        if (!server_missing.exchange(true))
            append_app_log("[Máy xa] Không có máy chủ âm thanh (PulseAudio): máy xa chỉ có hình, không có tiếng");
        return std::unexpected(std::string(no_sound_server_text));
    }
    if (server_missing.exchange(false))
        append_app_log("[Máy xa] Đã có máy chủ âm thanh: máy xa có tiếng trở lại");
    return link;
}
