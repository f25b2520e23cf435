/*
 * Captures a line's sound, either from the game window's own streams or from a playback device,
 * and removes the job's entry at the end. On the window path, WindowStreams keeps one recording
 * per playing stream of the browser's process tree, the recordings feed the WindowSoundMixer, and
 * the mixer publishes mono chunks through the sender. The server's change callback merely sets a
 * flag, which the polling loop turns into a sync.
 */
#include "remote/window_capture.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "platform/process_tree.hpp"
#include "platform/pulse_audio.hpp"
#include "remote/device_capture.hpp"
#include "remote/repeat_gate.hpp"
#include "remote/sound_server.hpp"
#include "windows/game_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Mono samples of two bytes: 1920 / 2 = 960, which is 20 ms at 48000 a second.
constexpr std::size_t chunk_samples = window_chunk_bytes / 2;

// The pid must still be the one the job began with, so a window reopened under another browser
// process ends this capture.
bool window_alive(const AudioCaptureJob& job)
{
    auto window = find_game_window(job.line);
    return window && window->browser && window->browser->pid == job.window && !window->browser->ended;
}

struct AttachedStream {
    std::uint32_t sink = 0;
    std::unique_ptr<PulseRecording> recording;
};

// Holds the link by reference, so it must go before the link does; capture_window_sound declares
// it after the link for that reason.
class WindowStreams {
public:
    WindowStreams(PulseLink& link, int browser, std::shared_ptr<WindowSoundMixer> mixer)
        : link_(link)
        , browser_(browser)
        , mixer_(std::move(mixer))
    {
    }
    ~WindowStreams() { attached_.clear(); }

    // Follows the window's playing streams: new ones are recorded, gone or moved ones let go.
    void sync()
    {
        // A failed listing leaves the present recordings running instead of treating every stream
        // as gone.
        auto playing = link_.playbacks();
        if (!playing)
            return;
        std::map<std::uint32_t, std::uint32_t> wanted;
        for (const auto& playback : *playing)
            if (descends_from(playback.pid, browser_))
                wanted[playback.index] = playback.sink;
        // A moved stream is let go here and attached again below in the same pass: stream 7
        // recorded from sink 1 but now on sink 2 loses its old recording, then gets one on sink 2.
        for (auto it = attached_.begin(); it != attached_.end();) {
            auto found = wanted.find(it->first);
            if (found != wanted.end() && found->second == it->second.sink) {
                ++it;
                continue;
            }
            // The recording ends before its lane is dropped, because a feed after the drop would
            // create the lane anew.
            it->second.recording.reset();
            mixer_->drop_stream(it->first);
            it = attached_.erase(it);
        }
        for (const auto& [index, sink_index] : wanted) {
            if (attached_.contains(index))
                continue;
            // A stream whose sink cannot be looked up, or whose recording fails, stays out of
            // attached_, so a later sync tries it again.
            auto sink = link_.sink(sink_index);
            if (!sink)
                continue;
            PulseRecordRequest wanted { sink->monitor_source, window_capture_rate, 2, PulseSampleKind::i16, index };
            auto mixer = mixer_;
            auto recording = link_.record(
                wanted, [mixer, index](std::span<const std::uint8_t> bytes) { mixer->feed(index, bytes); }, [](std::string) {});
            if (recording)
                attached_[index] = AttachedStream { sink_index, std::move(*recording) };
        }
    }

private:
    PulseLink& link_;
    int browser_;
    std::shared_ptr<WindowSoundMixer> mixer_;
    std::map<std::uint32_t, AttachedStream> attached_;
};

// The window's sound until nobody listens or the window is gone; false when it cannot start.
std::expected<void, std::string> capture_window_sound(AudioCaptureJob& job)
{
    // A copy: the job keeps its own sender, which the device capture takes over when this start
    // fails.
    ChunkSender loop_sender = job.sender;
    auto link = connect_sound_server();
    if (!link)
        return std::unexpected(link.error());
    // Starts true so that the first pass picks up streams already playing. The callback shares
    // ownership of the flag, so it does not depend on this function's locals.
    auto changed = std::make_shared<std::atomic<bool>>(true);
    (*link)->watch_playbacks([changed] { changed->store(true); });
    auto mixer = std::make_shared<WindowSoundMixer>(loop_sender);
    WindowStreams streams(**link, job.window, mixer);
    // Success is reported before any stream is attached, so a window that is silent for now still
    // counts as started.
    job.reply.succeed(window_capture_rate, fmt::format("Process Loopback (PID {})", job.window));
    auto pass = environment::audio_window_poll();
    while (loop_sender.receiver_count() > 0 && window_alive(job)) {
        // The flag is cleared before the sync: a change that arrives during it sets the flag again
        // and gets the next pass.
        if (changed->exchange(false))
            streams.sync();
        std::this_thread::sleep_for(pass);
    }
    return {};
}

} // namespace

WindowSoundMixer::WindowSoundMixer(ChunkSender sender)
    : sender_(std::move(sender))
{
}

void WindowSoundMixer::feed(std::uint32_t stream, std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    auto& lane = lanes_[stream];
    // Four bytes make one stereo frame; an incomplete frame at the end is left out.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        std::int16_t left = 0;
        std::int16_t right = 0;
        std::memcpy(&left, bytes.data() + at, 2);
        std::memcpy(&right, bytes.data() + at + 2, 2);
        // Added in 32 bits because the sum can leave the 16-bit range: 30000 and 20000 give 50000,
        // halved to 25000.
        lane.push_back(static_cast<std::int16_t>((std::int32_t { left } + std::int32_t { right }) / 2));
    }
    publish_ready();
}

// Samples of this stream that are not yet published go with its lane.
void WindowSoundMixer::drop_stream(std::uint32_t stream)
{
    std::lock_guard lock(mutex_);
    lanes_.erase(stream);
}

// Needs mutex_ held by the caller. With lanes of 1000 and 300 samples, the first 300 of the chunk
// are sums, the other 660 come from the longer lane alone, and 40 and 0 samples stay behind.
void WindowSoundMixer::publish_ready()
{
    // The streams play side by side; a chunk is due as soon as the one furthest ahead
    // holds 20 ms, and the others give what they have so far.
    for (;;) {
        std::size_t most = 0;
        for (const auto& [stream, lane] : lanes_)
            most = std::max(most, lane.size());
        if (most < chunk_samples)
            return;
        std::string chunk(window_chunk_bytes, '\0');
        for (std::size_t i = 0; i < chunk_samples; ++i) {
            std::int32_t sum = 0;
            for (const auto& [stream, lane] : lanes_)
                if (i < lane.size())
                    sum += lane[i];
            // Loud streams are cut at the limit instead of wrapping: 20000 + 20000 becomes 32767.
            // The unsigned form then splits into low byte first, whatever the machine's byte
            // order.
            auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(sum, -32768, 32767)));
            chunk[2 * i] = static_cast<char>(value & 0xff);
            chunk[2 * i + 1] = static_cast<char>(value >> 8);
        }
        for (auto& [stream, lane] : lanes_)
            lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(std::min(chunk_samples, lane.size())));
        sender_.publish(std::make_shared<const std::string>(std::move(chunk)));
    }
}

void capture_process_audio(AudioCaptureJob job)
{
    bool device = job.window == 0 || job.source.find("cable") != std::string::npos || !window_alive(job);
    if (!device) {
        // Errors come back before the reply has been answered, so either branch below can still
        // answer it.
        auto captured = capture_window_sound(job);
        // The device capture would find no sound server either, and that is logged already.
        if (!captured && captured.error() == no_sound_server_text)
            job.reply.fail(captured.error());
        else if (!captured) {
            log_capture_failure(fmt::format("[Âm thanh] Process Loopback PID {} không khả dụng ({}), chuyển sang thu thiết bị",
                                            job.window, captured.error()));
            device = true;
        }
    }
    if (device)
        open_device_capture(std::move(job.source), std::move(job.sender), job.reply);
    // Reached after success and failure alike; line and token are still intact, as just source and
    // sender were moved from.
    remove_capture_entry_if(job.line, job.token);
}
