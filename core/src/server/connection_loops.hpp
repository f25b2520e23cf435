#pragma once
// The threads that carry the line servers' connections: loops of one thread each,
// a connection staying on one loop from its accept to its close. The steps of a
// request then follow one another on that thread; on the shared runtime every
// completion would wake another worker first, which costs more than the step.
#include "base/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

// Makes the loops and their threads; the core does so when it starts, so that a thread
// the system will not give later never fails a connection that came to find the loops.
void start_connection_loops();

// The loop for the next accepted connection, taken in turn.
asio::any_io_executor next_connection_executor();

// The loop that carries line `line_id`'s room: its push connection and the hand-over of
// its events. Its steps then follow one another on one thread, where on the shared
// runtime each would wake another worker. It is not the loop the line's pages fill
// first, so that reading the room and writing the pages go on side by side.
asio::any_io_executor room_loop_executor(std::uint32_t line_id);

// A WebSocket session's place on a loop. The sessions of a line fill one loop to a
// share before the next loop is taken, so that a broadcast to a line's pages wakes one
// loop for that many pages rather than every loop, and a loop that falls behind sends
// a page several broadcasts in one write. Different lines start on different loops.
class PageLoopPlace {
public:
    PageLoopPlace(std::uint32_t line_id, std::size_t loop, asio::any_io_executor executor);
    PageLoopPlace(const PageLoopPlace&) = delete;
    PageLoopPlace& operator=(const PageLoopPlace&) = delete;
    ~PageLoopPlace();

    const asio::any_io_executor& executor() const { return executor_; }

private:
    std::uint32_t line_id_;
    std::size_t loop_;
    asio::any_io_executor executor_;
};

std::unique_ptr<PageLoopPlace> take_page_loop(std::uint32_t line_id);
