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
// {up, starting, msg, err}; "Đang kiểm tra lõi…" while no text has been set.
nlohmann::ordered_json core_status_reply();
