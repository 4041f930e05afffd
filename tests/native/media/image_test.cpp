// Picture decoding and PNG encoding.
#include <gtest/gtest.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "media/image.h"

using namespace lorvi;

namespace {

// Red alternates with (x + y) parity and green and blue rise by 10 per column and row, so
// neighbouring pixels differ and a round trip that moves pixels is caught.
RgbaImage checker(int w, int h) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 4];
      bool on = (x + y) % 2 == 0;
      p[0] = on ? 255 : 0;
      p[1] = uint8_t(x * 10);
      p[2] = uint8_t(y * 10);
      p[3] = 255;
    }
  return img;
}

// A failed encode is recorded as a test failure and an empty buffer is returned, so the caller
// keeps running.
std::vector<uint8_t> png_bytes(const RgbaImage& img) {
  auto r = encode_png(img);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::vector<uint8_t>{};
}

// Encodes a uniform grey (200, 200, 200) RGB JPEG with libjpeg defaults; jpeg_mem_dest allocates
// buf, which is copied into a vector and then freed.
std::vector<uint8_t> jpeg_bytes(int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * 3, 200);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buf, buf + len);
  free(buf);
  return out;
}

// libgif output callback: appends the n bytes to the vector passed as UserData to EGifOpen and
// reports all n as written.
int gif_append(GifFileType* g, const GifByteType* b, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(g->UserData);
  out->insert(out->end(), b, b + n);
  return n;
}

// Two frames: the first is red with a transparent right half, the second is blue.
std::vector<uint8_t> gif_bytes(int w, int h) {
  std::vector<uint8_t> out;
  int err;
  GifFileType* g = EGifOpen(&out, gif_append, &err);
  // Palette index 0 is red, 1 is blue and 2 is made transparent by the graphics control block
  // below.
  GifColorType colors[4] = {{255, 0, 0}, {0, 0, 255}, {0, 0, 0}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(g, true);
  // Screen of w by h with a colour resolution of 2, background index 0 and the four-entry global
  // map.
  EGifPutScreenDesc(g, w, h, 2, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 2;
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  // A graphics control extension applies only to the next image, so only the first frame has a
  // transparent index.
  EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(w);
  for (int y = 0; y < h; ++y) {
    // Left half uses index 0 (red) and right half index 2 (transparent); for w = 6, columns 0 to 2
    // are red and 3 to 5 transparent.
    for (int x = 0; x < w; ++x) line[x] = x < w / 2 ? 0 : 2;
    EGifPutLine(g, line.data(), w);
  }
  // The second frame covers the whole screen with index 1 (blue); a decoder that showed it would
  // turn pixel 0 blue.
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  for (int y = 0; y < h; ++y) {
    std::fill(line.begin(), line.end(), 1);
    EGifPutLine(g, line.data(), w);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A small TIFF of the given size.
std::vector<uint8_t> tiff_bytes(uint32_t w, uint32_t h) {
  // TIFFOpen writes to a path, so the file goes to the temp directory with the process id in its
  // name, is read back and then removed.
  auto path = std::filesystem::temp_directory_path() / ("lorvi-image-test-" + std::to_string(getpid()) + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip holds every row.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<uint8_t> row(size_t(w) * 3);
  for (uint32_t y = 0; y < h; ++y) {
    // Pixel (x, y) gets red x, green y and blue 7, so the decode test can check row and column
    // order.
    for (uint32_t x = 0; x < w; ++x) row[x * 3] = uint8_t(x), row[x * 3 + 1] = uint8_t(y), row[x * 3 + 2] = 7;
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
  auto bytes = read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

// Bitwise CRC-32 with the reflected polynomial 0xedb88320, the checksum PNG chunks carry; 0u - (c
// & 1) is all ones when the low bit is set, applying the polynomial without a branch.
uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Rewrites width and height in a little-endian TIFF's first directory.
std::vector<uint8_t> tiff_claiming(std::vector<uint8_t> tif, uint32_t w, uint32_t h) {
  // Little-endian reads, so this fits only "II" TIFFs such as the ones libtiff writes here.
  auto u16 = [&](size_t at) { return uint32_t(tif[at] | tif[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The first directory's offset is at byte 4; it holds a 2-byte entry count followed by 12-byte
  // entries.
  size_t ifd = u32(4);
  for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    size_t e = ifd + 2 + i * 12;
    // Tag 256 is ImageWidth and 257 ImageLength; every other tag gets v = 0 and is skipped, so a
    // claimed size of 0 would be skipped as well.
    uint32_t tag = u16(e), v = tag == 256 ? w : tag == 257 ? h : 0;
    if (!v) continue;
    // The value sits inline at entry offset 8: two bytes for type 3 (SHORT), four otherwise,
    // written low byte first.
    for (int b = 0; b < (u16(e + 2) == 3 ? 2 : 4); ++b) tif[e + 8 + b] = uint8_t(v >> (8 * b));
  }
  return tif;
}

// Rewrites the size in a PNG's header (and its checksum) without touching the data.
std::vector<uint8_t> png_claiming(std::vector<uint8_t> png, uint32_t w, uint32_t h) {
  // PNG stores integers big-endian.
  auto put = [&](size_t at, uint32_t v) {
    png[at] = uint8_t(v >> 24), png[at + 1] = uint8_t(v >> 16), png[at + 2] = uint8_t(v >> 8), png[at + 3] = uint8_t(v);
  };
  // The 8-byte signature, the 4-byte length and the "IHDR" type at 12 put width at 16 and height
  // at 20; the CRC covers the type and 13 data bytes (17 bytes from 12) and lands at 29.
  put(16, w);
  put(20, h);
  put(29, crc32_of(png.data() + 12, 17));
  return png;
}

}  // namespace

TEST(Image, SniffsEachFormat) {
  // PNG, JPEG, GIF87a, GIF89a and both TIFF byte orders are named by their leading bytes; a RIFF
  // file counts as WebP only when its form type is WEBP, so a WAVE RIFF, a PDF and empty input are
  // Unknown.
  struct Case {
    std::string bytes;
    ImageFormat format;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n....", 12), ImageFormat::Png},
      {"\xff\xd8\xff\xe0", ImageFormat::Jpeg},
      {"GIF89a..", ImageFormat::Gif},
      {"GIF87a..", ImageFormat::Gif},
      {std::string("II*\0....", 8), ImageFormat::Tiff},
      {std::string("MM\0*....", 8), ImageFormat::Tiff},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageFormat::Webp},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ImageFormat::Unknown},
      {"%PDF-1.7", ImageFormat::Unknown},
      {"", ImageFormat::Unknown},
  };
  for (auto& c : cases)
    EXPECT_EQ(sniff_image(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.format) << c.bytes;
}

TEST(Image, PngRoundTripKeepsPixels) {
  auto img = checker(7, 5);
  // Byte 3 is the alpha of pixel (0, 0).
  img.pixels[3] = 0;  // one transparent pixel survives as such
  auto png = png_bytes(img);
  ASSERT_EQ(sniff_image(png.data(), png.size()), ImageFormat::Png);
  auto back = decode_image(png.data(), png.size());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->width, 7);
  EXPECT_EQ(back->height, 5);
  // PNG is lossless, so every byte must match.
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(Image, DecodesJpegGifAndTiff) {
  auto jpeg = jpeg_bytes(9, 4);
  auto j = decode_image(jpeg.data(), jpeg.size());
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->width, 9);
  EXPECT_EQ(j->height, 4);
  // JPEG is lossy, so the grey 200 is allowed to drift by 3; decoding fills alpha with 255.
  EXPECT_NEAR(j->pixels[0], 200, 3);
  EXPECT_EQ(j->pixels[3], 255);

  auto gif = gif_bytes(6, 3);
  auto g = decode_image(gif.data(), gif.size());
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->width, 6);
  // First frame only: red on the left, transparent on the right (never the blue second frame).
  EXPECT_EQ(std::vector<uint8_t>(g->pixels.begin(), g->pixels.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Pixel 5 of row 0 lies in the transparent right half, so its alpha is 0.
  EXPECT_EQ(g->pixels[5 * 4 + 3], 0);

  auto tiff = tiff_bytes(5, 3);
  auto t = decode_image(tiff.data(), tiff.size());
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_EQ(t->width, 5);
  ASSERT_EQ(t->height, 3);
  // Rows top to bottom: pixel (4, 2) is red 4, green 2, blue 7, opaque.
  size_t at = (2 * 5 + 4) * 4;
  EXPECT_EQ(std::vector<uint8_t>(t->pixels.begin() + at, t->pixels.begin() + at + 4),
            (std::vector<uint8_t>{4, 2, 7, 255}));
}

TEST(Image, RefusesBombsWebpAndGarbage) {
  auto small = png_bytes(checker(2, 2));
  // The pixel data stays 2 by 2 while the header claims 100000 by 100000, and decode must refuse
  // it with "picture too large".
  auto bomb = png_claiming(small, 100000, 100000);
  auto p = decode_image(bomb.data(), bomb.size());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "picture too large");

  auto tbomb = tiff_claiming(tiff_bytes(4, 4), kMaxImageSide, kMaxImageSide);  // 268 M pixels claimed
  auto t = decode_image(tbomb.data(), tbomb.size());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "picture too large");

  // The header sniffs as WebP, yet decoding it must fail.
  std::string webp("RIFF\x10\0\0\0WEBPVP8 \0\0\0\0", 20);
  EXPECT_FALSE(decode_image(reinterpret_cast<const uint8_t*>(webp.data()), webp.size()).ok());

  // Truncated files of each kind fail cleanly.
  for (auto bytes : {png_bytes(checker(40, 40)), jpeg_bytes(40, 40), gif_bytes(40, 40), tiff_bytes(40, 40)}) {
    // Keeping a third of each file cuts it inside the pixel data.
    bytes.resize(bytes.size() / 3);
    EXPECT_FALSE(decode_image(bytes.data(), bytes.size()).ok());
  }
  // Null input of length zero fails instead of decoding nothing.
  EXPECT_FALSE(decode_image(nullptr, 0).ok());
  // A 3 by 3 RGBA image needs 36 bytes; with only 5, encoding fails.
  EXPECT_FALSE(encode_png(RgbaImage{3, 3, std::vector<uint8_t>(5)}).ok());
}
