#pragma once
// Turning a captured picture (4 bytes a pixel: blue, green, red, unused) into a
// small JPEG: an integer box filter, repeated halvings, or a plain stretch.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

using JpegBytes = std::vector<unsigned char>;

struct PixelRows {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    std::size_t pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Box filter by the integer factor width / target; quality 72, 4:2:0. Nothing when it cannot be made.
std::optional<JpegBytes> encode_jpeg_scaled(const PixelRows& pixels, std::uint32_t target_width);
// The number of halvings that leaves the smallest width still at least the target.
std::uint32_t halving_level(std::uint32_t width, std::uint32_t target_width);
// Halved `halving_level` times, each output pixel the mean of a 2×2 block, then encoded as above.
std::optional<JpegBytes> encode_jpeg_halved(const PixelRows& pixels, std::uint32_t target_width);
// Stretched to the target width when wider (height in proportion, at least 1); quality 70, no chroma subsampling.
std::optional<JpegBytes> encode_jpeg_stretched(const PixelRows& pixels, std::uint32_t target_width);
// Width and height of a JPEG's frame header, for checks.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(const std::vector<unsigned char>& jpeg);
