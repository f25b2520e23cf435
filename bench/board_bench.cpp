// Times the coin board's work on the line thread for a board of N viewers: building the
// text of one save of core-state.json, reading that file back as a game start does, and
// the top 20 that every state snapshot lists. Prints one JSON object of milliseconds
// (the medians of a few rounds) and the file's size. `board_bench N FOLDER`.
#include "game/coin_board.hpp"
#include "game/core_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

double milliseconds_of(auto&& work)
{
    auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

double median_of(auto&& work, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i)
        times.push_back(milliseconds_of(work));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: board_bench N FOLDER\n");
        return 2;
    }
    auto viewers = std::stoul(argv[1]);
    std::filesystem::path file = std::filesystem::path(argv[2]) / "core-state.json";
    CoinBoard board;
    for (std::size_t i = 0; i < viewers; ++i) {
        auto key = "viewer_" + std::to_string(i);
        board.add(key, "Khán giả " + std::to_string(i), "https://p16.tiktokcdn.com/avt/" + key + ".jpeg",
            static_cast<double>((i * 7919) % 100003), 1700000000000 + static_cast<std::int64_t>(i % 1000));
    }
    // The donors at their bound, as a busy session leaves them.
    Json donors = Json::object();
    auto donor_count = std::min<std::size_t>(viewers, donors_capacity);
    for (std::size_t i = 0; i < donor_count; ++i)
        donors["viewer_" + std::to_string(i)] = 1;
    auto last_donor = "viewer_" + std::to_string(donor_count - 1);

    std::string text;
    double save = median_of([&] { text = core_state_text(board, "7001", donors, Json::array()); }, 5);
    std::ofstream(file, std::ios::binary) << text;
    std::size_t read_entries = 0;
    double load = median_of([&] { read_entries = read_core_state(file).board.entries().size(); }, 3);
    double top = median_of([&] { (void)board.top_json(snapshot_board_size); }, 101);
    double credit = median_of([&] { board.add("viewer_1", "", "", 5, 1700000001000); }, 101);
    double donor = median_of([&] { mark_donor(donors, last_donor); }, 101);
    if (read_entries != viewers) {
        std::fprintf(stderr, "read %zu of %zu entries back\n", read_entries, viewers);
        return 1;
    }
    std::printf("{\"entries\":%zu,\"bytes\":%zu,\"save\":%.3f,\"load\":%.3f,\"top\":%.4f,\"credit\":%.4f,\"donor\":%.4f}\n",
        viewers, text.size(), save, load, top, credit, donor);
}
