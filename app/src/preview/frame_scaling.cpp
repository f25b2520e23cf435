/*
 * Shrinks a captured picture in one of three ways and passes the result to a single TurboJPEG
 * call. Each encoder checks that the rows fit the caller's buffer, works out its output size from
 * the source and target widths, averages source pixels into a temporary buffer and compresses
 * that. A picture that needs no shrinking is compressed straight from the caller's memory, and
 * none is ever enlarged. A refusal or a failed compression comes back as an empty optional. The
 * one state kept between calls is a compressor for each thread.
 */
#include "preview/frame_scaling.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace {

// A JPEG header stores each side in 16 bits, so 65535 is the largest side that can be written; the
// checks refuse this value and above.
constexpr std::uint32_t largest_side = 65536;
constexpr std::size_t initial_capacity = 98304;

// Owns its TurboJPEG handle. When the library cannot make one the handle stays null, which
// `compress` checks before use.
struct Compressor {
    tjhandle handle = tjInitCompress();
    ~Compressor()
    {
        if (handle)
            tjDestroy(handle);
    }
};

std::optional<JpegBytes> compress(const unsigned char* data, std::uint32_t width, std::size_t pitch, std::uint32_t height,
                                  int format, int subsampling, int quality)
{
    if (width == 0 || height == 0 || width >= largest_side || height >= largest_side)
        return std::nullopt;
    // One handle for each thread: a handle must not be used by two threads at once, and keeping it
    // saves setting one up for every frame.
    thread_local Compressor compressor;
    if (!compressor.handle)
        return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int failed = tjCompress2(compressor.handle, data, static_cast<int>(width), static_cast<int>(pitch),
                             static_cast<int>(height), format, &out, &size, subsampling, quality, 0);
    // The library allocated the output, so it must go back through tjFree. The owner takes it
    // before the result is checked, so a failed call leaks nothing either.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, [](unsigned char* p) { tjFree(p); });
    if (failed != 0 || !out)
        return std::nullopt;
    JpegBytes jpeg;
    jpeg.reserve(std::max<std::size_t>(initial_capacity, size));
    jpeg.assign(out, out + size);
    return jpeg;
}

// The last row needs only its pixels, not the padding up to the pitch: 100×10 at a pitch of 512
// needs 512 × 9 + 400 = 5008 bytes. Zero sides are refused first, so height - 1 cannot wrap.
bool rows_fit(const PixelRows& pixels)
{
    if (!pixels.data || pixels.width == 0 || pixels.height == 0 || pixels.pitch < std::size_t(pixels.width) * 4)
        return false;
    return pixels.length >= pixels.pitch * (pixels.height - 1) + std::size_t(pixels.width) * 4;
}

std::optional<JpegBytes> encode_bgrx(const PixelRows& pixels, int subsampling, int quality)
{
    return compress(pixels.data, pixels.width, pixels.pitch, pixels.height, TJPF_BGRX, subsampling, quality);
}

}

std::optional<JpegBytes> encode_jpeg_scaled(const PixelRows& pixels, std::uint32_t target_width)
{
    std::uint32_t target = std::max<std::uint32_t>(target_width, 1);
    // Rounded down, so the output is often wider than asked: 1920×1080 for a target of 500 gives
    // factor 3 and 640×360. Leftover columns and rows at the right and bottom are dropped; 1000
    // wide at factor 3 gives 333 and leaves one column out.
    std::uint32_t factor = std::max<std::uint32_t>(pixels.width / target, 1);
    // A picture flatter than the factor would have no output row: 3000×5 for a target of 300 has
    // factor 10 and is refused.
    if (pixels.width < factor || pixels.height < factor)
        return std::nullopt;
    std::uint32_t out_width = pixels.width / factor, out_height = pixels.height / factor;
    if (out_width >= largest_side || out_height >= largest_side || !rows_fit(pixels))
        return std::nullopt;
    if (factor == 1)
        return encode_bgrx(pixels, TJSAMP_420, 72);
    std::vector<unsigned char> rgb(std::size_t(out_width) * out_height * 3);
    const std::uint32_t area = factor * factor;
    for (std::uint32_t y = 0; y < out_height; ++y) {
        for (std::uint32_t x = 0; x < out_width; ++x) {
            std::uint32_t blue = 0, green = 0, red = 0;
            for (std::uint32_t dy = 0; dy < factor; ++dy) {
                const unsigned char* row = pixels.data + std::size_t(y * factor + dy) * pixels.pitch + std::size_t(x) * factor * 4;
                for (std::uint32_t dx = 0; dx < factor; ++dx, row += 4) {
                    blue += row[0];
                    green += row[1];
                    red += row[2];
                }
            }
            unsigned char* out = rgb.data() + (std::size_t(y) * out_width + x) * 3;
            // The sums follow the source order, blue first, while this buffer is TJPF_RGB, so red
            // is written first.
            out[0] = static_cast<unsigned char>(red / area);
            out[1] = static_cast<unsigned char>(green / area);
            out[2] = static_cast<unsigned char>(blue / area);
        }
    }
    return compress(rgb.data(), out_width, std::size_t(out_width) * 3, out_height, TJPF_RGB, TJSAMP_420, 72);
}

std::uint32_t halving_level(std::uint32_t width, std::uint32_t target_width)
{
    // For 1920 and a target of 500 the level is 1: 960 is still wide enough, 480 is not. The bound
    // of 31 keeps the shift below the type's 32 bits and ends the loop for a target of 0, which
    // every width meets.
    std::uint32_t level = 0;
    while (level < 31 && (width >> (level + 1)) >= target_width)
        ++level;
    return level;
}

std::optional<JpegBytes> encode_jpeg_halved(const PixelRows& pixels, std::uint32_t target_width)
{
    if (!rows_fit(pixels))
        return std::nullopt;
    std::uint32_t level = halving_level(pixels.width, std::max<std::uint32_t>(target_width, 1));
    PixelRows current = pixels;
    std::vector<unsigned char> buffer;
    for (std::uint32_t step = 0; step < level; ++step) {
        std::uint32_t width = std::max<std::uint32_t>(current.width / 2, 1);
        std::uint32_t height = std::max<std::uint32_t>(current.height / 2, 1);
        std::vector<unsigned char> half(std::size_t(width) * height * 4);
        for (std::uint32_t y = 0; y < height; ++y) {
            // The clamps matter once a side is down to 1: its single row or column is then paired
            // with itself. A longer odd side loses its last one, 5 becoming 2.
            const unsigned char* top = current.data + std::size_t(std::min(2 * y, current.height - 1)) * current.pitch;
            const unsigned char* bottom = current.data + std::size_t(std::min(2 * y + 1, current.height - 1)) * current.pitch;
            unsigned char* out = half.data() + std::size_t(y) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                std::size_t left = std::size_t(std::min(2 * x, current.width - 1)) * 4;
                std::size_t right = std::size_t(std::min(2 * x + 1, current.width - 1)) * 4;
                // Adding 2 before the division rounds to the nearest value: a sum of 7 gives 9 / 4
                // = 2 instead of 1.
                for (int channel = 0; channel < 3; ++channel)
                    out[x * 4 + channel] = static_cast<unsigned char>(
                        (top[left + channel] + top[right + channel] + bottom[left + channel] + bottom[right + channel] + 2) / 4);
                out[x * 4 + 3] = 255;
            }
        }
        // From the second step on, `current` points into `buffer` while `half` is filled, so the
        // buffer is replaced only now and `current` is set again at once.
        buffer = std::move(half);
        current = PixelRows { buffer.data(), buffer.size(), std::size_t(width) * 4, width, height };
    }
    return encode_bgrx(current, TJSAMP_420, 72);
}

std::optional<JpegBytes> encode_jpeg_stretched(const PixelRows& pixels, std::uint32_t target_width)
{
    if (!rows_fit(pixels))
        return std::nullopt;
    std::uint32_t target = std::max<std::uint32_t>(target_width, 1);
    if (pixels.width <= target)
        return encode_bgrx(pixels, TJSAMP_444, 70);
    std::uint32_t out_width = target;
    // The product is taken in 64 bits so that large sides cannot overflow it. 1920×1080 for a
    // target of 800 gives 450 rows.
    std::uint32_t out_height = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(std::uint64_t(pixels.height) * target / pixels.width), 1);
    std::vector<unsigned char> out(std::size_t(out_width) * out_height * 4);
    // Each output pixel averages the source rectangle it covers.
    for (std::uint32_t y = 0; y < out_height; ++y) {
        std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t(y) * pixels.height / out_height);
        std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t(y + 1) * pixels.height / out_height));
        for (std::uint32_t x = 0; x < out_width; ++x) {
            // Each span starts where the one before ended, so every source column counts once:
            // 1920 to 800 gives 0–2, 2–4, 4–7, each end excluded. The last span ends exactly at
            // the source width. Rows are split the same way.
            std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t(x) * pixels.width / out_width);
            std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t(x + 1) * pixels.width / out_width));
            std::uint64_t sum[3] = { 0, 0, 0 };
            for (std::uint32_t sy = y0; sy < y1; ++sy) {
                const unsigned char* row = pixels.data + std::size_t(sy) * pixels.pitch;
                for (std::uint32_t sx = x0; sx < x1; ++sx)
                    for (int channel = 0; channel < 3; ++channel)
                        sum[channel] += row[std::size_t(sx) * 4 + channel];
            }
            // At least 1, because both span ends are held above their starts.
            std::uint64_t count = std::uint64_t(y1 - y0) * (x1 - x0);
            unsigned char* pixel = out.data() + (std::size_t(y) * out_width + x) * 4;
            for (int channel = 0; channel < 3; ++channel)
                pixel[channel] = static_cast<unsigned char>(sum[channel] / count);
            pixel[3] = 255;
        }
    }
    PixelRows stretched { out.data(), out.size(), std::size_t(out_width) * 4, out_width, out_height };
    return encode_bgrx(stretched, TJSAMP_444, 70);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(const std::vector<unsigned char>& jpeg)
{
    // Only the header is parsed, no picture is decoded; the decompressor is destroyed on every
    // return.
    std::unique_ptr<void, int (*)(tjhandle)> decompressor(tjInitDecompress(), tjDestroy);
    if (!decompressor)
        return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colours = 0;
    if (tjDecompressHeader3(decompressor.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                            &subsampling, &colours) != 0)
        return std::nullopt;
    return std::pair { static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height) };
}
