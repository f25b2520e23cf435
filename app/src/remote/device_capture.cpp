/*
 * Records what a playback device is playing and publishes it as 20 ms chunks of mono 16-bit sound.
 * open_device_capture picks the device, starts the recording, answers through the reply and then
 * holds its thread until no receiver is left. Meanwhile the data callback passes bytes through
 * feed_bytes and mix_to_mono to push_mono_sample, which gathers them in the shared state and
 * publishes each full chunk. The rate stays the device's own; only channels and sample format are
 * converted.
 */
#include "remote/device_capture.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "platform/pulse_audio.hpp"
#include "remote/sound_server.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::string_view device_gone_text = "The requested device is no longer available. For example, it has been unplugged.";

std::string backend_error(const std::string& description)
{
    return fmt::format("A backend-specific error has occurred: {}", description);
}

// Cuts toward zero: 0.5 gives 16383.5 and so 16383, and -1 gives -32767. NaN is caught first, as
// converting it to an integer is undefined.
std::int16_t pcm_sample(float x)
{
    if (std::isnan(x))
        return 0;
    float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0f, 32767.0f));
}

// Averages each frame's interleaved channels into one sample. Stereo 16384 and 0 become 0.5 and 0,
// so 0.25. At least one channel is assumed, or the loop would never advance.
template<class Sample>
void mix_frames(DeviceCaptureState& state, std::span<const Sample> samples, float scale)
{
    std::size_t channels = std::max<std::size_t>(1, state.channels);
    for (std::size_t start = 0; start < samples.size(); start += channels) {
        float sum = 0.0f;
        std::size_t end = std::min(samples.size(), start + channels);
        for (std::size_t i = start; i < end; ++i)
            sum += static_cast<float>(samples[i]) * scale;
        push_mono_sample(state, sum / static_cast<float>(channels));
    }
}

template<class Sample>
void feed_bytes(DeviceCaptureState& state, std::span<const std::uint8_t> bytes)
{
    // Bytes of an incomplete last sample are left out.
    std::size_t count = bytes.size() / sizeof(Sample);
    // The server hands out whole, aligned samples; a stray buffer is copied first.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(Sample) == 0) {
        mix_to_mono(state, std::span<const Sample>(reinterpret_cast<const Sample*>(bytes.data()), count));
        return;
    }
    std::vector<Sample> samples(count);
    std::memcpy(samples.data(), bytes.data(), count * sizeof(Sample));
    mix_to_mono(state, std::span<const Sample>(samples));
}

} // namespace

// Each mono sample takes two bytes, so one whole chunk fits without growing the buffer.
DeviceCaptureState::DeviceCaptureState(ChunkSender sender, std::uint32_t frame_samples, std::uint16_t channels)
    : sender(std::move(sender))
    , frame_samples(frame_samples)
    , channels(channels)
{
    pending.reserve(2 * static_cast<std::size_t>(frame_samples));
}

// Lowers letters beyond ASCII too, which device descriptions can contain; the GLib string must be
// released with g_free.
std::string lower_text(const std::string& text)
{
    gchar* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : text;
    g_free(lowered);
    return out;
}

// Only the description is lowered, so source must already be in lower case. The first match in
// list order wins, and an empty source would match any sink. The pointer leads into sinks and is
// valid only as long as that vector.
const PulseSink* match_playback_device(const std::vector<PulseSink>& sinks, const std::string& source)
{
    for (const auto& sink : sinks)
        if (lower_text(sink.description).find(source) != std::string::npos)
            return &sink;
    return nullptr;
}

void push_mono_sample(DeviceCaptureState& state, float sample)
{
    std::lock_guard lock(state.mutex);
    auto value = static_cast<std::uint16_t>(pcm_sample(sample));
    // Low byte first: 0.25 becomes 8191, 0x1FFF, stored as FF 1F. Going through an unsigned value
    // keeps the shift free of sign bits.
    state.pending.push_back(static_cast<char>(value & 0xff));
    state.pending.push_back(static_cast<char>(value >> 8));
    std::size_t full = 2 * static_cast<std::size_t>(state.frame_samples);
    if (state.pending.size() < full)
        return;
    auto chunk = std::make_shared<const std::string>(std::move(state.pending));
    // A moved-from string has no guaranteed content, so a fresh one starts the next chunk.
    state.pending = std::string();
    state.pending.reserve(full);
    state.sender.publish(std::move(chunk));
}

void mix_to_mono(DeviceCaptureState& state, std::span<const float> samples)
{
    mix_frames(state, samples, 1.0f);
}

// Scales to the float range: -32768 becomes exactly -1.
void mix_to_mono(DeviceCaptureState& state, std::span<const std::int16_t> samples)
{
    mix_frames(state, samples, 1.0f / 32768.0f);
}

void log_remote_error(const std::string& error)
{
    append_app_log(fmt::format("[Máy xa] Lỗi thu tiếng: {}", error));
}

// Reports each failure through the reply and returns. On success it blocks its thread for the life
// of the recording, so it must not run on one that serves connections.
void open_device_capture(std::string source, ChunkSender sender, CaptureStartReply& reply)
{
    auto link = connect_sound_server();
    if (!link) {
        reply.fail(link.error());
        return;
    }
    std::optional<PulseSink> chosen;
    // An empty source goes straight to the default device.
    if (!source.empty()) {
        // A list that cannot be had counts as no match: the default device is taken.
        if (auto sinks = (*link)->sinks())
            if (const PulseSink* found = match_playback_device(*sinks, source))
                chosen = *found;
    }
    if (!chosen) {
        auto fallback = (*link)->default_sink();
        if (!fallback) {
            reply.fail(backend_error(fallback.error()));
            return;
        }
        if (!*fallback) {
            reply.fail("không có thiết bị phát");
            return;
        }
        // Copied, so the choice does not depend on the list it came from.
        chosen = **fallback;
    }
    // The configuration as it is now: the device may have changed since it was listed.
    auto device = (*link)->sink(chosen->index);
    if (!device) {
        reply.fail(std::string(device_gone_text));
        return;
    }
    std::string label = device->description;
    // Checked before recording because the callback can read only these two sample types.
    if (device->format != PulseSampleKind::f32 && device->format != PulseSampleKind::i16) {
        reply.fail(fmt::format("định dạng {} chưa hỗ trợ", pulse_sample_name(device->format)));
        return;
    }
    // A fiftieth of a second: 48000 Hz gives 960 samples, 1920 bytes a chunk. The callback shares
    // ownership, so the state lives as long as data can arrive.
    auto state = std::make_shared<DeviceCaptureState>(sender, device->rate / 50, device->channels);
    // The monitor source carries what the sink plays, not a microphone.
    PulseRecordRequest wanted { device->monitor_source, device->rate, device->channels, device->format, std::nullopt };
    bool floats = device->format == PulseSampleKind::f32;
    auto on_data = [state, floats](std::span<const std::uint8_t> bytes) {
        if (floats)
            feed_bytes<float>(*state, bytes);
        else
            feed_bytes<std::int16_t>(*state, bytes);
    };
    auto on_failure = [](std::string error) { log_remote_error(error.empty() ? std::string(device_gone_text) : backend_error(error)); };
    auto recording = (*link)->record(wanted, on_data, on_failure);
    if (!recording) {
        reply.fail(recording.error().first == PulseRecordError::refused
                       ? std::string("The requested stream configuration is not supported by the device.")
                       : std::string("the device associated with the stream is no longer available"));
        return;
    }
    // Sent only once the recording exists; until then each failure can still reach the waiting
    // viewer.
    reply.succeed(device->rate, label);
    // Leaving viewers destroy their receivers, and this poll notices when the last is gone. The
    // starting connection made its receiver before the thread began, so the first test does not
    // end a new capture too early.
    while (sender.receiver_count() > 0)
        std::this_thread::sleep_for(environment::audio_device_poll());
    recording->reset();
}
