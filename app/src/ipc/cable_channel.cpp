#include "ipc/cable_channel.hpp"

#include "base/app_log.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"

#include <fmt/format.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

constexpr auto install_limit = 600s;

std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// What a failed pactl printed: its error stream, else its output.
std::string tool_message(const CommandOutcome& outcome)
{
    auto message = trim(outcome.errors);
    if (message.empty())
        message = trim(outcome.output);
    return valid_utf8(message);
}

}

std::vector<std::string> cable_install_command()
{
    // The description is what output device lists show, and what the cable
    // search matches ("cable input", "vb-audio"); the sound server reads the
    // quoted value as one argument of the module.
    return { "pactl", "load-module", "module-null-sink", "sink_name=CABLE_Input",
             "sink_properties=\"device.description='CABLE Input (VB-Audio Virtual Cable)'\"" };
}

std::string cable_failure_text(std::string_view tool_message, int exit_code)
{
    // pactl's own words are English and name library calls; the user gets what to
    // do, the log gets what pactl said.
    for (std::string_view unreachable : { "Connection failure", "Connection refused", "pa_context_connect" })
        if (tool_message.find(unreachable) != std::string_view::npos)
            return "không kết nối được trình âm thanh, hãy bật PulseAudio/PipeWire rồi thử lại";
    return fmt::format("trình âm thanh không tạo được cáp ảo (pactl thoát mã {}), xem chi tiết ở trang Nhật ký", exit_code);
}

std::string cable_verdict(const CommandOutcome& outcome)
{
    if (!outcome.started || !outcome.finished)
        return {};
    if (outcome.exit_code == 0)
        return "ok 0";
    return "loi " + cable_failure_text(tool_message(outcome), outcome.exit_code);
}

Json cable_install_reply(std::string_view verdict)
{
    verdict = trim(verdict);
    Json reply = Json::object();
    if (verdict.empty()) {
        reply["ok"] = false;
        reply["error"] = "Chưa tạo được cáp ảo: không chạy được pactl của trình âm thanh (PulseAudio hoặc PipeWire).";
    } else if (verdict.starts_with("loi")) {
        reply["ok"] = false;
        reply["error"] = "Lỗi cài VB-Cable: " + std::string(trim(verdict.substr(3)));
    } else {
        reply["ok"] = true;
    }
    return reply;
}

boost::asio::awaitable<ChannelResult> cable_install_channel(ChannelCall&)
{
    auto outcome = co_await run_blocking([] { return run_command_capture(cable_install_command(), install_limit); });
    if (outcome.started && outcome.finished && outcome.exit_code != 0)
        append_app_log(fmt::format("[Âm thanh] pactl không tạo được cáp ảo (mã {}): {}", outcome.exit_code, tool_message(outcome)));
    else if (!outcome.started)
        append_app_log(fmt::format("[Âm thanh] Không chạy được pactl: {}", outcome.start_error));
    co_return cable_install_reply(cable_verdict(outcome));
}
