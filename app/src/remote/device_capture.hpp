#pragma once
// Recording what a playback device plays (its monitor, never a microphone):
// every frame mixed to one mono sample, published in 20 ms chunks of 16-bit PCM
// at the device's own rate.
#include "platform/pulse_audio.hpp"
#include "remote/audio_records.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct DeviceCaptureState {
    DeviceCaptureState(ChunkSender sender, std::uint32_t frame_samples, std::uint16_t channels);
    std::mutex mutex;
    std::string pending;
    ChunkSender sender;
    std::uint32_t frame_samples;
    std::uint16_t channels;
};

// Runs on the capture thread until nobody listens; replies once on every path.
void open_device_capture(std::string source, ChunkSender sender, CaptureStartReply& reply);

void mix_to_mono(DeviceCaptureState& state, std::span<const float> samples);
void mix_to_mono(DeviceCaptureState& state, std::span<const std::int16_t> samples);
void push_mono_sample(DeviceCaptureState& state, float sample);
void log_remote_error(const std::string& error);

// The first playback device whose name, lower-cased, holds `source`.
const PulseSink* match_playback_device(const std::vector<PulseSink>& sinks, const std::string& source);
// Full Unicode lower-casing.
std::string lower_text(const std::string& text);
