#include "commands/preview.hpp"

void spawn_close_preview(LineEngine&)
{
    // No preview window exists until the preview work lands.
}
