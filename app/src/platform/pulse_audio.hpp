#pragma once
// The sound server as the remote viewing needs it (PulseAudio, or PipeWire's
// pulse server): its playback devices, the streams that play into them, and
// recordings of a device's monitor or of single playing streams. One link owns
// a connection with its own event thread; recordings deliver their bytes on it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class PulseSampleKind { u8, i16, i32, f32, other };

// The format's name as the start failure names it ("U8", "I16", "I32", "F32", else "không rõ").
std::string pulse_sample_name(PulseSampleKind kind);

struct PulseSink {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitor_source;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    PulseSampleKind format = PulseSampleKind::other;
};

// A stream playing into a sink, with the process that plays it (0 when unknown).
struct PulsePlayback {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    int pid = 0;
};

struct PulseRecordRequest {
    std::string source;
    std::uint32_t rate = 48000;
    std::uint8_t channels = 2;
    PulseSampleKind format = PulseSampleKind::i16;
    // Only this playing stream of the source's sink, when set.
    std::optional<std::uint32_t> playback;
};

// Bytes of interleaved samples in the requested format; called on the link's thread.
using PulseData = std::function<void(std::span<const std::uint8_t>)>;
// Once, when a running recording breaks; called on the link's thread.
using PulseFailure = std::function<void(std::string)>;

enum class PulseRecordError { refused, ended };

class PulseRecording;

class PulseLink {
public:
    // Connects within `limit`; the text of a failure is the server's own.
    static std::expected<std::unique_ptr<PulseLink>, std::string> connect(std::chrono::milliseconds limit);
    ~PulseLink();
    PulseLink(const PulseLink&) = delete;
    PulseLink& operator=(const PulseLink&) = delete;

    std::expected<std::vector<PulseSink>, std::string> sinks();
    std::expected<PulseSink, std::string> sink(std::uint32_t index);
    // The default playback device; nothing when the server has none.
    std::expected<std::optional<PulseSink>, std::string> default_sink();
    std::expected<std::vector<PulsePlayback>, std::string> playbacks();
    // `changed` runs on the link's thread whenever a playing stream comes, goes or moves.
    void watch_playbacks(std::function<void()> changed);
    bool connected();

    std::expected<std::unique_ptr<PulseRecording>, std::pair<PulseRecordError, std::string>>
    record(const PulseRecordRequest& wanted, PulseData on_data, PulseFailure on_failure);

    struct State;

private:
    explicit PulseLink(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend class PulseRecording;
};

// Recording stops when this is dropped.
class PulseRecording {
public:
    ~PulseRecording();
    PulseRecording(const PulseRecording&) = delete;
    PulseRecording& operator=(const PulseRecording&) = delete;

    struct Stream;
    PulseRecording(PulseLink::State& link, std::unique_ptr<Stream> stream);

private:
    PulseLink::State& link_;
    std::unique_ptr<Stream> stream_;
};
