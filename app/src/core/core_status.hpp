#pragma once
// What the program knows about the core: whether it answers, whether a start is
// under way, and the status line the front-end shows.
#include <nlohmann/json.hpp>

#include <string>

struct CoreStatus {
    std::string msg;
    bool up = false;
    bool starting = false;
    bool err = false;
};

bool core_is_up();
void set_core_up(bool up);
void set_core_starting(bool starting);
void set_core_status(const std::string& text, bool err);
// {up, starting, msg, err} of the program's record; "Đang kiểm tra lõi…" while no text has been set.
nlohmann::ordered_json core_status_reply();
// The same reply for a given record.
nlohmann::ordered_json core_status_reply(const CoreStatus& status);
// A copy of the whole record, taken under one lock.
CoreStatus core_status_copy();
// Sets `up` and gives back what it was.
bool exchange_core_up(bool up);
// The end of a start: `up` as found and `starting` cleared together.
void settle_core_start(bool up);
