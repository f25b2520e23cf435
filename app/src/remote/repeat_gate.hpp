#pragma once
// A failure that comes back at every attempt (a viewer page retries its sound
// every 1.5 s while no sound server runs) is logged the first time and then at
// most once an interval, so that the log keeps what else happens.
#include "base/app_log.hpp"
#include "base/environment.hpp"

#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class RepeatGate {
public:
    using Clock = std::chrono::steady_clock;

    // At most `most_texts` texts are remembered (a viewer chooses the line id, and
    // with it the text); beyond them all other texts share one turn an interval.
    RepeatGate(std::chrono::milliseconds interval, std::size_t most_texts)
        : interval_(interval)
        , most_texts_(most_texts)
    {
    }

    // Whether `text` is to be logged now.
    bool admit(const std::string& text, Clock::time_point now)
    {
        std::lock_guard lock(mutex_);
        for (auto it = last_logged_.begin(); it != last_logged_.end();)
            it = now - it->second >= interval_ ? last_logged_.erase(it) : std::next(it);
        if (last_logged_.contains(text))
            return false;
        if (last_logged_.size() < most_texts_) {
            last_logged_.emplace(text, now);
            return true;
        }
        if (overflow_logged_ && now - *overflow_logged_ < interval_)
            return false;
        overflow_logged_ = now;
        return true;
    }

private:
    std::chrono::milliseconds interval_;
    std::size_t most_texts_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> last_logged_;
    std::optional<Clock::time_point> overflow_logged_;
};

// The log lines of sound captures that could not start: FW_REMOTE_FAILURE_LOG_MS (a minute).
inline void log_capture_failure(const std::string& text)
{
    using namespace std::chrono_literals;
    static RepeatGate gate(environment::remote_failure_log_pause(), 64);
    if (gate.admit(text, RepeatGate::Clock::now()))
        append_app_log(text);
}
