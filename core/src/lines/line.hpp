#pragma once
// The shared records of one line: `Line` (held by the registry, the web server
// and every task working for the line) and `LineShared` (what other threads read).
#include "base/json.hpp"
#include "base/reply_slot.hpp"
#include "lines/command_channel.hpp"
#include "lines/ws_outbox.hpp"
#include "tiktok/live_event.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

struct LineEngine; // owned by the line thread, lent to every job

// A one-shot procedure run on the line thread. (std::move_only_function of g++ 12
// insists on a complete LineEngine, which would tie every header to the engine's.)
class LineJob {
public:
    LineJob() = default;
    template<class Procedure>
        requires(!std::is_same_v<std::decay_t<Procedure>, LineJob>)
    LineJob(Procedure procedure)
        : body_(std::make_unique<Body<Procedure>>(std::move(procedure)))
    {
    }
    void operator()(LineEngine& engine) { body_->run(engine); }
    explicit operator bool() const { return body_ != nullptr; }

private:
    struct BodyBase {
        virtual ~BodyBase() = default;
        virtual void run(LineEngine& engine) = 0;
    };
    template<class Procedure>
    struct Body final : BodyBase {
        explicit Body(Procedure p)
            : procedure(std::move(p))
        {
        }
        void run(LineEngine& engine) override { procedure(engine); }
        Procedure procedure;
    };
    std::unique_ptr<BodyBase> body_;
};

struct LineMessage {
    struct Job {
        LineJob run;
    };
    struct Event {
        LiveEvent event;
    };
    struct Stop {
        ReplySender<Signal> acknowledge;
        // The line is removed while the core runs on: what it held is handed back to the
        // system once it is gone. At the core's end that work would only delay the exit.
        bool removed = false;
    };
    std::variant<Job, Event, Stop> kind;
};

// Live events come in floods; the line gives its calls a turn between them.
inline bool message_is_bulk(const LineMessage& message)
{
    return std::holds_alternative<LineMessage::Event>(message.kind);
}

using CommandChannel = CommandQueue<LineMessage>;
using CommandSender = std::shared_ptr<CommandChannel>;

struct GameWebState {
    std::filesystem::path public_dir;
};

template<class T>
struct Locked {
    mutable std::mutex lock;
    T value {};

    T get() const
    {
        std::lock_guard guard(lock);
        return value;
    }
    void set(T next)
    {
        std::lock_guard guard(lock);
        value = std::move(next);
    }
};

// A line's WebSocket clients. Every broadcast reads the list, and clients come and go
// seldom, so the list is replaced whole: a broadcast takes it with one count instead of
// copying every client.
class WsClients {
public:
    using List = std::shared_ptr<const std::vector<WsClient>>;

    List list() const;
    void set(std::vector<WsClient> clients);
    void add(WsClient client);
    // Drops the clients of these ids.
    void remove(const std::vector<std::uint64_t>& ids);

private:
    template<class Change>
    void change(Change&& change);

    mutable std::mutex lock_;
    List list_ = std::make_shared<const std::vector<WsClient>>();
};

struct LineShared {
    Locked<std::string> channel;
    WsClients clients;
    Locked<std::string> port_error;
    Locked<Json> summary;
    Locked<Json> status;
    mutable std::shared_mutex web_state_lock;
    std::optional<GameWebState> web_state;
    Locked<Json> settings_written;
    Locked<std::deque<std::string>> recent_speech;
    Locked<std::optional<std::filesystem::path>> music_folder;
    std::atomic<bool> game_running { false };
    std::atomic<bool> busy { false };
};

struct Line {
    CommandSender commands;
    std::shared_ptr<LineShared> shared;
    Locked<std::optional<ReplySender<Signal>>> server_stop;
    std::uint32_t id = 0;
    std::uint16_t port = 0;

    bool send(LineMessage message) const { return commands->send(std::move(message)); }
};

using LineRef = std::shared_ptr<Line>;

// The line's folder: the data folder for line 1, data/line-N otherwise.
std::filesystem::path line_folder(std::uint32_t id);

// The default settings object of core.json, members in their fixed order.
Json default_core_settings();

// The audio device key of an `output` setting, by which the pages compare outputs.
std::string output_device_key(std::string_view output);
