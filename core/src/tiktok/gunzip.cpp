/*
 * Inflates gzip data in chunks of 64 KiB up to a limit, and passes other input through. Both
 * public functions share one test and one inflater and differ only in who owns the result: a new
 * string, or the caller's string with a view onto it.
 */
#include "tiktok/gunzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace {

bool is_gzip(std::string_view bytes)
{
    return bytes.size() >= 3 && bytes[0] == '\x1F' && bytes[1] == '\x8B' && bytes[2] == '\x08';
}

std::optional<std::string> inflate_gzip(std::string_view bytes, std::size_t limit)
{
    // zlib's avail_in is an unsigned int, so a longer input would be cut short by the cast below.
    if (bytes.size() > 0xFFFFFFFFu)
        return std::nullopt;
    z_stream stream {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) // 16: gzip wrapper only, trailer checked
        return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());

    std::string out;
    char chunk[64 * 1024];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            break;
        std::size_t produced = sizeof chunk - stream.avail_out;
        // Checked before the append, so the output never grows past the limit. The status set here
        // only has to differ from Z_STREAM_END.
        if (out.size() + produced > limit) {
            status = Z_MEM_ERROR;
            break;
        }
        out.append(chunk, produced);
        if (status == Z_OK && produced == 0 && stream.avail_in == 0) {
            status = Z_BUF_ERROR; // the member ends before its trailer
            break;
        }
    }
    // Every way out of the loop leads here, which frees zlib's state on failure too.
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> gunzip_if_needed(std::string_view bytes, std::size_t limit)
{
    if (!is_gzip(bytes))
        return std::string(bytes);
    return inflate_gzip(bytes, limit);
}

std::optional<std::string_view> gunzip_view(std::string_view bytes, std::string& inflated, std::size_t limit)
{
    if (!is_gzip(bytes))
        return bytes;
    auto out = inflate_gzip(bytes, limit);
    if (!out)
        return std::nullopt;
    // Moved into the caller's string before the view is made, since a view of the local one would
    // dangle after the return.
    inflated = std::move(*out);
    return std::string_view(inflated);
}
