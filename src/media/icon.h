#pragma once
#include <cstdint>
#include <vector>

namespace lorvi {
// The 32 x 32 RGBA application icon (rows top to bottom, 4096 bytes): a cream
// keycap with an amber mark on a dark rounded square.
std::vector<uint8_t> app_icon_rgba();
}  // namespace lorvi
