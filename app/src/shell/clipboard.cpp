#include "shell/clipboard.hpp"

#include "shell/run_on_main.hpp"

#include <gtk/gtk.h>

asio::awaitable<void> write_clipboard_text(std::string text)
{
    // Made before the await: g++ 12 mishandles a parameter moved into a
    // lambda inside a co_await expression.
    auto work = [text = std::move(text)] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard)
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    };
    co_await run_on_main(std::move(work));
}
