#pragma once
// Each line's texts waiting to be read, and the two views the front-end has of them.
#include "assist/assist_state.hpp"

#include <cstdint>

// The line's queue, made empty when the line has none yet; the state is locked.
ReaderQueue& reader_queue_of(AssistState& state, std::uint32_t line);
Json clear_reader_queue(std::uint32_t line);
// {now, queue}
Json reader_queue_info(std::uint32_t line);
