/*
 * Unpacks a ZIP with libarchive, one entry at a time, and finds the folder in the result that
 * holds the program. The loop checks an entry's name and type first, then rewrites its mode and
 * path, and only then gives it to the disk writer; file data follows block by block under one
 * running total. The first refusal or error ends the run and leaves what was already written, so
 * after a failure the target folder has to be taken as incomplete.
 */
#include "update/unpack_package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <memory>
#include <sys/stat.h>

namespace {

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
// Freeing the disk writer also closes it, and libarchive sets the folders' postponed times and
// modes at that point, after the files in them are written.
struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

const std::string unpack_failed = "Giải nén lỗi";

std::string refused(std::string_view name, std::string_view why)
{
    return fmt::format("Giải nén lỗi (gói có mục không an toàn: {} — {})", name, why);
}

// Regular files keep only whether they may be run; nothing is set-id or shared-writable.
mode_t masked_mode(mode_t mode, bool folder)
{
    if (folder)
        return 0755;
    // One execute bit is enough: 0744 becomes 0755, 0666 becomes 0644, and 04755 loses its set-id
    // bit.
    return (mode & 0111) ? 0755 : 0644;
}

// `total` belongs to the caller and runs on from entry to entry, so `max_bytes` limits the whole
// package, not one file.
std::expected<void, std::string> copy_data(archive* reader, archive* writer, std::uint64_t& total, std::uint64_t max_bytes)
{
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return {};
        if (status != ARCHIVE_OK)
            return std::unexpected(unpack_failed);
        // Counts the bytes really unpacked, not a size the archive declares, and does so before
        // the write. With `max_bytes` 100 and `total` 90, a block of 10 is still written and one
        // of 11 ends the run.
        total += size;
        if (total > max_bytes)
            return std::unexpected(std::string("Giải nén lỗi (gói lớn quá mức cho phép)"));
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
            return std::unexpected(fmt::format("Giải nén lỗi ({})", archive_error_string(writer) ? archive_error_string(writer) : ""));
    }
}

}

std::optional<std::string> refused_entry_name(std::string_view name)
{
    if (name.empty())
        return std::string("tên rỗng");
    if (name.front() == '/')
        return std::string("đường dẫn tuyệt đối");
    // Bytes are read as unsigned so that UTF-8 letters (0x80 and up) pass; as signed values they
    // would be negative and count as below 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return std::string("ký tự điều khiển");
    std::string_view rest = name;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // Only a whole part is compared: "a/../b" is refused at its second part, while "a..b"
        // passes.
        if (part == "..")
            return std::string("có ..");
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

std::expected<void, std::string> unpack_package(const fs::path& archive_path, const fs::path& into, std::uint64_t max_bytes)
{
    std::error_code error;
    fs::create_directories(into, error);
    if (error)
        return std::unexpected(error.message());
    // Entry names must be relative (checked per entry); the target is made absolute and free
    // of links here, so the writer's own link check covers every component.
    fs::path root = fs::canonical(into, error);
    if (error)
        return std::unexpected(error.message());
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer)
        return std::unexpected(unpack_failed);
    archive_read_support_format_zip(reader.get());
    // PERM sets the masked modes exactly, without the umask. The flag against absolute paths
    // cannot be added, as the paths given to the writer are `root / name` and so absolute.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                                       | ARCHIVE_EXTRACT_TIME
                                       | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK);
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(unpack_failed);

    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return {};
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return std::unexpected(unpack_failed);
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        if (auto why = refused_entry_name(name))
            return std::unexpected(refused(name, *why));
        // Asked apart from the type, because a hard link entry can carry the type of a regular
        // file.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            return std::unexpected(refused(name, "liên kết"));
        auto type = archive_entry_filetype(entry);
        bool folder = type == AE_IFDIR;
        if (!folder && type != AE_IFREG)
            return std::unexpected(refused(name, type == AE_IFLNK ? "liên kết" : "không phải tệp thường"));
        archive_entry_set_perm(entry, masked_mode(archive_entry_perm(entry), folder));
        // This join relies on the name check above: with an absolute name, `root / name` would
        // drop `root` and give the name alone.
        archive_entry_set_pathname(entry, (root / name).c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return std::unexpected(fmt::format("Giải nén lỗi ({})", archive_error_string(writer.get()) ? archive_error_string(writer.get()) : name));
        if (!folder) {
            auto copied = copy_data(reader.get(), writer.get(), total, max_bytes);
            if (!copied)
                return copied;
        }
        // Closes the file and sets its time and mode, so a late failure shows up here.
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return std::unexpected(unpack_failed);
    }
}

namespace {

// The program file itself, not a folder of its name: without a suffix, a package
// folder "Fernwick/" would otherwise pass for the program.
bool holds_program(const fs::path& folder, const std::string& exe_name)
{
    std::error_code error;
    auto status = fs::status(folder / exe_name, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

}

std::optional<fs::path> find_package_root(const fs::path& folder, const std::string& exe_name)
{
    std::error_code error;
    if (holds_program(folder, exe_name))
        return folder;
    // Looks one level down only. The order of entries is unspecified, so if two folders hold the
    // program, either may be returned.
    fs::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
        if (error)
            return std::nullopt;
        // Kept apart from the iterator's error, so an entry that cannot be examined is passed over
        // and the search goes on.
        std::error_code entry_error;
        if (it->is_directory(entry_error) && holds_program(it->path(), exe_name))
            return it->path();
    }
    return std::nullopt;
}
