#include "platform/browser.hpp"

#include "platform/process.hpp"

void open_in_browser(const std::string& url)
{
    (void)start_detached("xdg-open", { url });
}
