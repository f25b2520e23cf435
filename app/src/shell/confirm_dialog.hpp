#pragma once
// The native two-button question ("Đồng ý" / "Huỷ"), titled "Fernwick" and
// parented to the main window when there is one.
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

// True only for "Đồng ý"; "Huỷ", closing the dialog or a missing shell all answer false.
boost::asio::awaitable<bool> show_confirm_dialog(std::string message, std::string detail, bool warning);
// The dialog text: the message, and after two line feeds the detail when there is one.
std::string confirm_dialog_text(const std::string& message, const std::string& detail);
