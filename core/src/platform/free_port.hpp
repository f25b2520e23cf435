#pragma once
#include <cstdint>
#include <string_view>

// Kills every process listening on `port` whose name looks like an earlier core
// (contains bun, node or FernwickCore, or ends with Fernwick), never this process.
// Blocks until the killed processes are gone or a short time has passed.
void stop_old_core_on_port(std::uint16_t port);

// Gone, or a zombie whose every thread has ended: it holds no socket any more.
bool process_has_ended(long pid);

bool looks_like_old_core(std::string_view process_name);

// The whole choice for one listener on the port: never `own_pid`, else by its name.
bool is_stray_listener(long pid, long own_pid, std::string_view process_name);
