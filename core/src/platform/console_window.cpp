/*
 * Takes standard output being a terminal as the sign of a visible console.
 */
#include "platform/console_window.hpp"

#include <unistd.h>

bool console_window_shown()
{
    return ::isatty(STDOUT_FILENO) == 1;
}
