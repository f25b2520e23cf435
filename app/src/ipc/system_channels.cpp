/*
 * Carries front-end calls to the desktop: each channel reads its arguments by position, has one
 * desktop action done and answers. Only the confirm question answers with something learned from
 * the user; the others give a fixed value.
 */
#include "ipc/system_channels.hpp"

#include "base/paths.hpp"
#include "platform/open_external.hpp"
#include "shell/clipboard.hpp"
#include "shell/dialogs.hpp"

bool is_secure_address(std::string_view address)
{
    // Lower-casing the whole text first would give the same answer: no
    // character outside ASCII lower-cases to one of "https://".
    constexpr std::string_view scheme = "https://";
    // The loop reads eight characters, so a shorter text has to be turned away first.
    if (address.size() < scheme.size())
        return false;
    for (std::size_t index = 0; index < scheme.size(); ++index) {
        char c = address[index];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[index])
            return false;
    }
    return true;
}

boost::asio::awaitable<ChannelResult> confirm_channel(ChannelCall& call)
{
    bool confirmed = co_await show_confirm_dialog(arg_text(call.args, 0), arg_text(call.args, 1), arg_flag(call.args, 2));
    co_return confirmed;
}

boost::asio::awaitable<ChannelResult> clip_write_channel(ChannelCall& call)
{
    co_await write_clipboard_text(arg_text(call.args, 0));
    co_return true;
}

boost::asio::awaitable<ChannelResult> ext_open_channel(ChannelCall& call)
{
    std::string address = arg_text(call.args, 0);
    // Other schemes, such as file:, stop here and do not reach the system's opener.
    if (is_secure_address(address))
        open_in_system_browser(address);
    co_return true;
}

boost::asio::awaitable<ChannelResult> folder_open_channel(ChannelCall&)
{
    // The folder is made first so that there is something to show; if that fails, opening is still
    // tried.
    co_await run_blocking([] {
        auto folder = data_dir();
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        open_folder(folder);
    });
    co_return Json("");
}
