#pragma once
// Picture decoding and PNG encoding for the clipboard: PNG, JPEG, GIF (first
// frame) and TIFF recognised from their bytes, converted to 8-bit RGBA.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace lorvi {

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// Pictures larger than this (on either side, or in total) are refused before
// their pixels are allocated.
inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

enum class ImageFormat { Unknown, Png, Jpeg, Gif, Tiff, Webp };
ImageFormat sniff_image(const uint8_t* data, size_t size);
// Decodes PNG, JPEG, GIF (first frame) or TIFF; anything else is an error.
Result<RgbaImage> decode_image(const uint8_t* data, size_t size);
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

}  // namespace lorvi
