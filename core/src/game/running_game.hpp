#pragma once
// The game a line has open, running or only prepared for customising.
#include "base/json.hpp"

#include <filesystem>
#include <string>

struct RunningGame {
    std::string id {};                       // the game's folder name
    std::filesystem::path dir {};            // the game folder
    std::filesystem::path data_dir {};       // the line folder joined with the id
    std::filesystem::path rules_file {};     // as the catalogue resolved it (maybe another game's)
    Json cfg = Json::object();            // values in force, one per schema item, in schema order
    Json stored_cfg = Json::object();     // what config.json holds: values that differ from their defaults
    Json schema = Json::array();          // the configuration items
    std::filesystem::path config_file {};    // data_dir / config.json
    std::string files_signature {};          // of rules_file, voice.json and game.json when last loaded
    Json meta = Json::object();           // the catalogue entry, rulesFile included
};

// No game, prepared, running.
enum class GameMode { none, prepared, running };
