#include "ipc/cable_channel.hpp"

#include "base/files.hpp"
#include "base/runtime.hpp"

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

}

std::vector<std::string> cable_install_command()
{
    // The description is what output device lists show, and what the cable
    // search matches ("cable input", "vb-audio"); the sound server reads the
    // quoted value as one argument of the module.
    return { "pactl", "load-module", "module-null-sink", "sink_name=CABLE_Input",
             "sink_properties=\"device.description='CABLE Input (VB-Audio Virtual Cable)'\"" };
}

std::string cable_verdict(const CommandOutcome& outcome)
{
    if (!outcome.started || !outcome.finished)
        return {};
    if (outcome.exit_code == 0)
        return "ok 0";
    auto message = trim(outcome.errors);
    if (message.empty())
        message = trim(outcome.output);
    return "loi " + valid_utf8(message);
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
    co_return cable_install_reply(cable_verdict(outcome));
}
