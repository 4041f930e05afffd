/*
 * Renders the icon in software: each pixel's centre is tested against four rounded rectangles,
 * whose coverage is composited source-over, back to front, onto an image that starts fully
 * transparent.
 */
#include "media/icon.h"

#include <algorithm>
#include <cmath>

namespace lorvi {

namespace {
// Coverage of a rounded rectangle at pixel centre (x, y), antialiased over one pixel.
float rounded_rect(float x, float y, float x0, float y0, float x1, float y1, float r) {
  float cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
  // Signed distance past the rounded edge: the plate's corner pixel (0.5, 0.5) gives hypot(6.5,
  // 6.5) − 7 ≈ 2.19, so coverage is 0 and it stays transparent.
  float d = std::hypot(x - cx, y - cy) - r;
  return std::clamp(0.5f - d, 0.0f, 1.0f);
}
void blend(uint8_t* px, const uint8_t rgb[3], float a) {
  if (a <= 0) return;
  // Straight-alpha source-over: oa is the combined alpha, and the colours are divided back by it.
  float da = px[3] / 255.0f, oa = a + da * (1 - a);
  for (int i = 0; i < 3; ++i)
    px[i] = uint8_t(std::lround((rgb[i] * a + px[i] * da * (1 - a)) / std::max(oa, 1e-6f)));
  px[3] = uint8_t(std::lround(oa * 255));
}
}  // namespace

std::vector<uint8_t> app_icon_rgba() {
  std::vector<uint8_t> img(32 * 32 * 4, 0);
  const uint8_t plate[3] = {0x24, 0x21, 0x1d}, skirt[3] = {0xcf, 0xc5, 0xb2}, cap[3] = {0xf1, 0xeb, 0xdf},
                accent[3] = {0xf2, 0xb1, 0x0c};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      float fx = x + 0.5f, fy = y + 0.5f;
      uint8_t* px = &img[(y * 32 + x) * 4];
      blend(px, plate, rounded_rect(fx, fy, 0, 0, 32, 32, 7));
      blend(px, skirt, rounded_rect(fx, fy, 5, 6, 27, 28, 5));
      blend(px, cap, rounded_rect(fx, fy, 6, 6, 26, 24, 4));
      blend(px, accent, rounded_rect(fx, fy, 12, 11, 20, 19, 2.5f));
    }
  return img;
}

}  // namespace lorvi
