#pragma once
// The native dialogs: message questions with custom buttons, parented to the
// main window, and the save-file dialog. Each is shown on the main loop and
// answers its awaiting task through a one-shot; a dialog that goes away
// without an answer gives "no answer", so no task waits for ever.
#include "base/runtime.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

enum class DialogKind { information, warning };

// A custom button and the answer it gives (a GtkResponseType).
struct DialogButton {
    std::string label;
    int response = 0;
};

struct MessageDialogRequest {
    std::string text;
    DialogKind kind = DialogKind::information;
    std::vector<DialogButton> buttons;
};

// The response of the pressed button; nothing when the dialog was closed
// without one or could not be shown.
asio::awaitable<std::optional<int>> ask_message_dialog(MessageDialogRequest request);

// "Đồng ý" / "Huỷ"; the text is the message, or the message, two line feeds
// and the detail. True only for "Đồng ý".
asio::awaitable<bool> show_confirm_dialog(std::string message, std::string detail, bool warning);

struct SaveDialogRequest {
    std::string file_name;
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;
};

// The chosen local path; nothing when the user cancelled.
asio::awaitable<std::optional<std::filesystem::path>> pick_save_path(SaveDialogRequest request);
// The desktop folder the save dialog starts in, when the user has one.
std::optional<std::filesystem::path> save_dialog_start_folder();
