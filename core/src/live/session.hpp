#pragma once
// The line's live session: the TikTok status, the channel it follows, the connection
// and what the event intake keeps about the room. The engine holds it as a part.
#include "base/json.hpp"
#include "base/recent_map.hpp"
#include "base/time.hpp"
#include "lines/line_engine.hpp"
#include "tiktok/forwarded_packet.hpp"
#include "tiktok/live_event.hpp"
#include "tiktok/push_connection.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// How the line takes its events: the sign service's connection or the desktop program's capture.
enum class TiktokRoute { none, euler, euler_backup, webview, webview_backup };
// What the line asks of the user, or tells them it switched on its own.
enum class TiktokAssist { none, need_verify, switched_euler, switched_webview };

// The line's TikTok status; the pages, the answers and the debug report see it as JSON.
struct TiktokStatus {
    bool connected = false;
    bool connecting = false;
    std::string username;
    std::optional<std::string> room_id;
    std::int64_t viewer_count = 0;
    std::optional<std::string> last_error;
    // A line that has not connected yet shows neither `route` nor `assist`; the first
    // attempt or disconnect adds both.
    bool shows_route = false;
    TiktokRoute route = TiktokRoute::none;
    TiktokAssist assist = TiktokAssist::none;
};

// "" for none.
std::string_view tiktok_route_name(TiktokRoute route);
// {connected, connecting, username, roomId, viewerCount, lastError[, route, assist]}, in that order.
Json tiktok_status_json(const TiktokStatus& status);

// The line's own push connection. It stops its push loop when it goes, so a connection
// can be neither forgotten while it runs nor replaced without being stopped.
class HeldConnection {
public:
    HeldConnection(std::string room_id, PushLoopHandle loop)
        : room_id_(std::move(room_id))
        , loop_(std::move(loop))
    {
    }
    HeldConnection(HeldConnection&& other) noexcept
        : room_id_(std::move(other.room_id_))
        , loop_(std::move(other.loop_))
    {
        other.loop_ = PushLoopHandle();
    }
    HeldConnection& operator=(HeldConnection&& other) noexcept
    {
        if (this != &other) {
            loop_.cancel();
            room_id_ = std::move(other.room_id_);
            loop_ = std::move(other.loop_);
            other.loop_ = PushLoopHandle();
        }
        return *this;
    }
    ~HeldConnection() { loop_.cancel(); }

    const std::string& room_id() const { return room_id_; }
    // The line has taken the connection's first batch; the loop may hand on what follows.
    void release_loop() const { loop_.release(); }

private:
    std::string room_id_;
    PushLoopHandle loop_;
};

inline constexpr std::size_t active_viewers_capacity = 800;
inline constexpr std::size_t greeted_viewers_capacity = 2000;
inline constexpr std::size_t comment_cooldowns_capacity = 600;
inline constexpr std::size_t comment_turns_capacity = 5000;
inline constexpr std::size_t gift_streaks_capacity = 500;

struct LiveSession {
    TiktokStatus tiktok;
    std::string channel;  // `desiredChannel`: the TikTok user the line follows; empty when none
    std::uint64_t sid = 0; // the current connection generation; events of any other are dropped
    bool sim = false;      // a simulated event is being handled
    bool direct = false;   // `active`: the events come from the desktop program's capture view

    // Connection control, all ms since 1970 (`nextAttemptAt`, the errors and the event
    // counters are kept in LiveStats, live_stats.hpp).
    std::int64_t direct_since = 0;
    std::int64_t connected_at = 0;
    std::int64_t offline_since = 0;
    bool watching_offline = false;
    std::int64_t failing_since = 0;
    std::optional<HeldConnection> connection;
    std::stop_source attempt_stop; // asks the attempts under way to give up when the line lets go
    std::int64_t last_room_signal_at = 0;
    SeenSet forwarded_seen; // forwarded messages already handled; emptied at each new capture
    SeenSet room_seen;      // messages of the line's own connections; kept across reconnects

    // Intake.
    std::int64_t last_real_at = 0;          // ms of the last real viewer event
    RecentMap<std::int64_t> active_viewers; // last activity per viewer
    RecentSet greeted_viewers;
    RecentMap<std::int64_t> comment_cooldowns;
    RecentMap<std::int64_t> comment_turns;
    RecentMap<std::int64_t> gift_streaks;
    RecentMap<std::int64_t> gift_acting_times;
    std::int64_t last_welcome_at = 0;

    // Deadlines of the line tick; none is also what a fired one becomes.
    std::optional<SteadyTime> sim_viewer_due;
    std::optional<SteadyTime> sim_step_due;
    std::optional<SteadyTime> one_second_due;
    std::optional<SteadyTime> checks_due; // the watchdog and the status line
};

inline LiveSession& live_session(LineEngine& engine)
{
    return engine.part<LiveSession>();
}
inline const LiveSession& live_session(const LineEngine& engine)
{
    return engine.part<LiveSession>();
}

// The line state to every page and the line's status published.
void broadcast_live_state(LineEngine& engine);
