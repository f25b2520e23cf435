/*
 * Yields the view key: the file's text is trimmed and checked, and when that gives no valid key,
 * twelve random bytes become a new one that replaces the file. remote_view_key does this once per
 * process and then hands out the same string, so a later edit of the file counts from the next
 * start.
 */
#include "remote/view_key.hpp"

#include "base/paths.hpp"

#include <glib.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/random.h>
#include <unistd.h>

namespace {

bool hex_key(std::string_view key)
{
    if (key.size() != 24)
        return false;
    for (char c : key)
        if (!g_ascii_isxdigit(c))
            return false;
    return true;
}

// Unicode white space around the text; nothing when it is not UTF-8.
std::optional<std::string> trimmed_text(const std::string& bytes)
{
    // Checked first, because the character walks below are defined for valid UTF-8 alone.
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
        return std::nullopt;
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin)))
        begin = g_utf8_next_char(begin);
    const char* last = end;
    // Steps back by whole characters, since a space such as U+3000 takes three bytes. Text made of
    // spaces alone ends as an empty string, which hex_key refuses.
    while (last > begin) {
        const char* previous = g_utf8_find_prev_char(begin, last);
        if (!previous || !g_unichar_isspace(g_utf8_get_char(previous)))
            break;
        last = previous;
    }
    return std::string(begin, last);
}

std::string fresh_key()
{
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[12];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what is filled.
        ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    std::string key;
    for (unsigned char byte : bytes) {
        // High half first: byte 0x3f gives "3f", and twelve bytes give the 24 digits hex_key asks
        // for.
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

// Owner-only from its first byte: the key never sits in a file others could read.
void write_private(const std::filesystem::path& path, const std::string& key)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    auto temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    // The mode applies just to a file this call creates, hence O_EXCL after the unlink.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    written = ::close(fd) == 0 && written;
    // Renaming within one directory swaps the file in a single step: a reader finds the old
    // content or the whole new key.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

}

std::string load_or_create_view_key(const std::filesystem::path& data)
{
    auto path = data / "view_key.txt";
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream content;
        content << in.rdbuf();
        if (auto key = trimmed_text(content.str()); key && hex_key(*key))
            return *key;
    }
    // A key that cannot be written stays good for this run only.
    auto key = fresh_key();
    write_private(path, key);
    return key;
}

const std::string& remote_view_key()
{
    static const std::string key = load_or_create_view_key(data_dir());
    return key;
}
