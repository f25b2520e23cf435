// The overlay's once-a-second pass over a large fan book: fills one channel's book
// with N viewers (20,000 unless given), then, pass after pass, counts a few live
// events and builds the overlay data, and prints the median and the slowest pass
// in milliseconds. The boards are those of the live, today and the last 7 days.
#include "assist/assist_settings.hpp"
#include "assist/assist_state.hpp"
#include "assist/fan_counts.hpp"
#include "assist/overlay_data.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

void count(const std::string& key, std::int64_t at, std::uint32_t coins)
{
    Json event = Json::object();
    event["type"] = coins ? "gift" : "chat";
    event["key"] = key;
    event["at"] = at;
    event["name"] = "Khách " + key;
    event["coins"] = coins;
    with_assist_state([&](AssistState& state) { record_fan_event({ "kenh", event, key }, state); });
}

}

int main(int argc, char** argv)
{
    std::size_t viewers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    char pattern[] = "/tmp/fw-overlay-bench-XXXXXX";
    std::filesystem::path root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "data");
    ::setenv("FERNWICK_DIR", root.c_str(), 1);
    with_assist_state([](AssistState& state) {
        state.settings = merge_json_defaults(assist_defaults(), Json::parse(R"({"fan":{"periods":["live","day","week"]}})"));
    });

    std::mt19937 random(7);
    std::int64_t now = now_ms();
    for (std::size_t at = 0; at < viewers; ++at)
        count("u" + std::to_string(at), now, static_cast<std::uint32_t>(random() % 50));
    Json line = Json::object();
    line["channel"] = "kenh";

    std::vector<double> passes;
    for (int pass = 0; pass < 60; ++pass) {
        for (int event = 0; event < 20; ++event)
            count("u" + std::to_string(random() % viewers), now_ms(), static_cast<std::uint32_t>(random() % 3));
        auto started = std::chrono::steady_clock::now();
        Json data = build_overlay_data(line);
        passes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (data["fan"]["boards"].size() != 3)
            return 1;
    }
    std::sort(passes.begin(), passes.end());
    std::printf("{\"viewers\":%zu,\"passMedianMs\":%.3f,\"passMaxMs\":%.3f}\n", viewers, passes[passes.size() / 2],
                passes.back());
    std::filesystem::remove_all(root);
    return 0;
}
