#pragma once
// The program's own icon, compiled into it, for every window made without an icon of its own.

// False when the icon cannot be read: the windows then have none and the program goes on.
bool set_default_window_icon();
