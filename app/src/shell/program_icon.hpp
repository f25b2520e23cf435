#pragma once
// The program's own icon, compiled into it, for every window made without an icon of its own.
#include <gtk/gtk.h>

// Gives `shown` the icon and makes it the default of windows made later. False
// when the icon cannot be read: the windows then have none and the program goes on.
bool set_program_icon(GtkWindow* shown);
