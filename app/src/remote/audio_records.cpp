/*
 * Keeps the table of running captures by line and carries a new capture's start result back to the
 * connection that asked for it. An entry is joined only if its token matches and somebody still
 * listens. The table's mutex may be held while a chunk ring's mutex is taken, so ring code must
 * never call back into this table. Entries taken out are destroyed after the table's mutex is
 * released.
 */
#include "remote/audio_records.hpp"

#include <mutex>
#include <unordered_map>

namespace {

struct ProcessAudioState {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, AudioCaptureEntry> entries;
};

ProcessAudioState& audio_state()
{
    static ProcessAudioState state;
    return state;
}

}

CaptureStartReply::CaptureStartReply(std::shared_ptr<CaptureReplyChannel> channel)
    : channel_(std::move(channel))
{
}

// Empties the source, so its destructor stays silent and only the final owner can report.
CaptureStartReply::CaptureStartReply(CaptureStartReply&& other) noexcept
    : channel_(std::move(other.channel_))
{
}

// Covers each way a capture can end without calling succeed or fail, including an exception or a
// thread that never started.
CaptureStartReply::~CaptureStartReply()
{
    if (channel_)
        send(CaptureFailed { std::string(capture_ended_unreported_text) });
}

void CaptureStartReply::succeed(std::uint32_t rate, std::string label)
{
    send(CaptureStarted { rate, std::move(label) });
}

void CaptureStartReply::fail(std::string message)
{
    send(CaptureFailed { std::move(message) });
}

void CaptureStartReply::send(CaptureStartOutcome outcome)
{
    if (!channel_)
        return;
    // A connection that stopped waiting has closed its side; the reply is dropped.
    channel_->try_send(boost::system::error_code {}, std::move(outcome));
    // Letting go of the channel is what makes the reply one-shot: a second send and the destructor
    // both find nothing to do.
    channel_.reset();
}

std::shared_ptr<CaptureReplyChannel> make_capture_reply_channel()
{
    return std::make_shared<CaptureReplyChannel>(app_runtime().get_executor(), 1);
}

// With no receivers left the capture is on its way out, so it is not joined even if the token
// fits. The new receiver hears only chunks published from now on.
std::optional<JoinedCapture> join_running_capture(std::uint32_t line, const std::string& token)
{
    auto& state = audio_state();
    std::lock_guard lock(state.mutex);
    auto found = state.entries.find(line);
    if (found == state.entries.end() || found->second.token != token || found->second.sender.receiver_count() == 0)
        return std::nullopt;
    return JoinedCapture { found->second.rate, found->second.label, std::make_unique<ChunkReceiver>(found->second.sender) };
}

void remove_capture_entry(std::uint32_t line)
{
    auto& state = audio_state();
    // Must stand before the lock: destroying the entry drops its sending handle, which locks the
    // ring and may wake receivers.
    std::optional<AudioCaptureEntry> removed;
    std::lock_guard lock(state.mutex);
    auto found = state.entries.find(line);
    if (found == state.entries.end())
        return;
    removed.emplace(std::move(found->second));
    state.entries.erase(found);
}

void insert_capture_entry(std::uint32_t line, AudioCaptureEntry entry)
{
    auto& state = audio_state();
    std::optional<AudioCaptureEntry> replaced;
    std::lock_guard lock(state.mutex);
    auto found = state.entries.find(line);
    if (found != state.entries.end()) {
        replaced.emplace(std::move(found->second));
        // Erased and emplaced anew because ChunkSender cannot be assigned.
        state.entries.erase(found);
    }
    state.entries.emplace(line, std::move(entry));
}

// The token tells the captures apart: if the line has moved from one window or source to another,
// the old capture's late cleanup does not match and changes nothing.
void remove_capture_entry_if(std::uint32_t line, const std::string& token)
{
    auto& state = audio_state();
    std::optional<AudioCaptureEntry> removed;
    std::lock_guard lock(state.mutex);
    auto found = state.entries.find(line);
    if (found == state.entries.end() || found->second.token != token)
        return;
    removed.emplace(std::move(found->second));
    state.entries.erase(found);
}
