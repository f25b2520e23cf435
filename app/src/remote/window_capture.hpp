#pragma once
// The body of a line's capture thread: the game window's own sound (whatever
// its browser's processes play, mixed), or a playback device when the line
// sends its sound to one, has no window, or the window's sound cannot be had.
#include "remote/audio_records.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>

inline constexpr std::uint32_t window_capture_rate = 48000;
inline constexpr std::size_t window_chunk_bytes = 1920;

// Mixes the playing streams of one window, each 48 kHz 16-bit stereo, into mono chunks.
class WindowSoundMixer {
public:
    explicit WindowSoundMixer(ChunkSender sender);
    // Interleaved stereo frames of one stream, native byte order.
    void feed(std::uint32_t stream, std::span<const std::uint8_t> bytes);
    void drop_stream(std::uint32_t stream);

private:
    void publish_ready();
    std::mutex mutex_;
    std::map<std::uint32_t, std::deque<std::int16_t>> lanes_;
    ChunkSender sender_;
};

void capture_process_audio(AudioCaptureJob job);
