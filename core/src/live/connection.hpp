#pragma once
// Following a TikTok LIVE channel: connecting on the Euler route or the direct route
// of the desktop program's capture, switching between them, and letting go. Slow work
// runs as tasks that carry the attempt's `sid` and come back as line jobs.
#include "base/json.hpp"
#include "lines/line.hpp"
#include "lines/line_tables.hpp"
#include "live/session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct LineEngine;

// The room an attempt entered: the connection (stopped when dropped unused) and the
// room's recent history, for the line to take before anything the loop hands on.
struct EnteredRoom {
    HeldConnection connection;
    std::vector<LiveEvent> first_events;
};
using ConnectResult = std::expected<EnteredRoom, std::string>;

// Starts following the channel named by `input`; `reply` (may be empty) is answered by
// the attempt's outcome. With `keep_watching`, an offline watch goes on quietly.
void rpc_live_connect(LineEngine& engine, std::string_view input, RpcReply reply, bool keep_watching);
// Stops following; a copy of the TikTok status afterwards.
Json disconnect_live(LineEngine& engine);
// The line stops: its connection and the attempts under way end, and nothing more
// is told to pages that are going away with it.
void end_live_connection(LineEngine& engine);
// The game start connects its line to the stored channel; a failure is only logged.
void connect_from_game_start(LineEngine& engine, const std::string& user);

void start_direct_capture(LineEngine& engine, std::uint64_t sid, const std::string& username, const std::optional<std::string>& room_id,
    TiktokRoute route, TiktokAssist assist, RpcReply reply);
// A forwarded packet of the current capture decoded, naming `room_id` when it did.
void on_direct_room_info(LineEngine& engine, const std::optional<std::string>& room_id);

// Judges one attempt's outcome; `key_flag` tells whether the attempt had a sign-service key.
void on_connect_result(LineEngine& engine, std::uint64_t sid, const std::string& username, ConnectResult result, bool key_flag,
    RpcReply reply);

// An Euler attempt under the line's current `sid`, reported through on_connect_result
// with the key flag set and no reply slot (the route switches of the direct capture).
void start_euler_retry(LineEngine& engine, const std::string& username, const std::string& key);

// Leaves the direct capture for the Euler route with `key` under the current `sid`
// ("euler_backup", "switched_euler"); `log_text` is logged first when not empty.
void switch_to_euler_backup(LineEngine& engine, const std::string& key, std::string_view log_text);

// Posts job_apply_euler_key with a newly saved key to the line.
void post_euler_key_to_line(const CommandSender& commands, std::string key);
// A capture that waits for a TikTok login in "auto" moves to the new key; otherwise the
// pages only learn that the key changed.
void job_apply_euler_key(LineEngine& engine, const std::string& key);

// The automatic attempt once `nextAttemptAt` is due; logs when it enters the room.
void start_automatic_attempt(LineEngine& engine);

// The back-off after ordinary failures, in seconds, by how long they have lasted.
std::uint64_t failure_retry_delay(std::int64_t failing_since, std::int64_t now);
// The next check of a channel watched while offline, in milliseconds, by how long it has been.
std::int64_t offline_poll_delay_ms(std::int64_t offline_since, std::int64_t now);
// The wait the sign service asks for in a rate-limit text, when it gives a usable one.
std::optional<std::int64_t> parse_retry_after(std::string_view failure);
// How long a rate-limited line waits, in seconds.
std::int64_t rate_limit_wait(std::string_view failure, bool key_flag);
