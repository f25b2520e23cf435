/*
 * Passes addresses, folders and files on to the desktop. Web addresses go to xdg-open as a child
 * process, while local paths become file addresses for GLib or the file manager's D-Bus interface.
 * Revealing a file tries D-Bus first and falls back to opening the parent folder.
 */
#include "platform/open_external.hpp"

#include "base/environment.hpp"
#include "base/runtime.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool is_web_address(const std::string& address)
{
    auto lower = address.substr(0, 8);
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

}

bool open_in_system_browser(const std::string& address)
{
    if (!is_web_address(address))
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    // The address travels as one argument with no shell between, so spaces, quotes or ampersands
    // in it have no special meaning.
    char* argv[] = { program.data(), const_cast<char*>(address.c_str()), nullptr };
    pid_t child = 0;
    int failed = posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return false;
    // Reaped off the caller's thread so no zombie stays behind.
    asio::post(blocking_pool(), [child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    });
    // True means that xdg-open started, not that a browser showed the page.
    return true;
}

namespace {

// Only our own local paths are turned into addresses here, always file: ones.
std::string file_address(const std::filesystem::path& path)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return {};
    }
    std::string address = uri;
    g_free(uri);
    return address;
}

// The file managers' common D-Bus call, on the session bus named in the
// environment only: looking for a bus otherwise could start one.
bool show_items_over_dbus(const std::string& address)
{
    auto bus = environment::session_bus();
    if (!bus || bus->empty())
        return false;
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                   | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // A private connection, so closing it below can't disturb a bus connection shared with other
    // code in the process.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(bus->c_str(), flags, nullptr, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    const gchar* items[] = { address.c_str(), nullptr };
    // Without auto-start the call fails when no file manager owns the name, and the caller falls
    // back to the folder. The wait for a reply ends after five seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5'000, nullptr,
        &error);
    bool shown = reply != nullptr;
    if (reply)
        g_variant_unref(reply);
    g_clear_error(&error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return shown;
}

}

bool open_folder(const std::filesystem::path& folder)
{
    auto address = file_address(folder);
    if (address.empty())
        return false;
    GError* error = nullptr;
    // A null launch context is allowed; GLib reports a missing handler through the return value.
    bool opened = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
    g_clear_error(&error);
    return opened;
}

bool reveal_in_file_manager(const std::filesystem::path& file)
{
    auto address = file_address(file);
    if (!address.empty() && show_items_over_dbus(address))
        return true;
    return open_folder(file.parent_path());
}
