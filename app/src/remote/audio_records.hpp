#pragma once
// What the viewer connections and the capture threads of the line's sound
// share: the registry of running captures (one a line), the job a connection
// hands to a new capture thread, and the one-shot start reply.
#include "remote/chunk_channel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

struct AudioCaptureEntry {
    std::string token;
    std::string label;
    ChunkSender sender;
    std::uint32_t rate = 0;
};

struct CaptureStarted {
    std::uint32_t rate = 0;
    std::string label;
};
struct CaptureFailed {
    std::string message;
};
using CaptureStartOutcome = std::variant<CaptureStarted, CaptureFailed>;

inline constexpr std::string_view capture_ended_unreported_text = "không mở được luồng thu";

using CaptureReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CaptureStartOutcome)>;

// The capture's side of the start reply: sends once; dropped unsent, it tells the
// waiting connection that the capture ended without a word.
class CaptureStartReply {
public:
    explicit CaptureStartReply(std::shared_ptr<CaptureReplyChannel> channel);
    CaptureStartReply(CaptureStartReply&& other) noexcept;
    CaptureStartReply& operator=(CaptureStartReply&&) = delete;
    ~CaptureStartReply();

    void succeed(std::uint32_t rate, std::string label);
    void fail(std::string message);

private:
    void send(CaptureStartOutcome outcome);
    std::shared_ptr<CaptureReplyChannel> channel_;
};

// A waiting connection's side; its channel has room for the one reply.
std::shared_ptr<CaptureReplyChannel> make_capture_reply_channel();

struct AudioCaptureJob {
    std::string source;
    std::string token;
    ChunkSender sender;
    // The game window's browser process, or 0.
    int window = 0;
    CaptureStartReply reply;
    std::uint32_t line = 0;
};

struct JoinedCapture {
    std::uint32_t rate = 0;
    std::string label;
    std::unique_ptr<ChunkReceiver> receiver;
};

// The line's capture for this token while someone still listens to it.
std::optional<JoinedCapture> join_running_capture(std::uint32_t line, const std::string& token);
void remove_capture_entry(std::uint32_t line);
void insert_capture_entry(std::uint32_t line, AudioCaptureEntry entry);
// Leaves an entry that a newer capture of the line put there.
void remove_capture_entry_if(std::uint32_t line, const std::string& token);
