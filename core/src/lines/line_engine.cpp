/*
 * Draws part indexes 0, 1, 2 and so on from one atomic counter, so no two calls share one.
 */
#include "lines/line_engine.hpp"

#include <atomic>

std::size_t next_engine_part_index()
{
    static std::atomic<std::size_t> next { 0 };
    return next.fetch_add(1);
}
