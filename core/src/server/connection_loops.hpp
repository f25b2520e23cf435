#pragma once
// The threads that carry the line servers' connections: loops of one thread each,
// a connection staying on one loop from its accept to its close. The steps of a
// request then follow one another on that thread; on the shared runtime every
// completion would wake another worker first, which costs more than the step.
#include "base/task.hpp"

#include <boost/asio/any_io_executor.hpp>

// The loop for the next accepted connection, taken in turn.
asio::any_io_executor next_connection_executor();
