// Picture decoding to RGBA and PNG encoding. Every decoder learns the picture's
// size from its header first and refuses a picture larger than kMaxImageSide or
// kMaxImagePixels before it allocates the pixels, so a small compressed file
// cannot make us allocate gigabytes.
#include "media/image.h"

#include <csetjmp>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

namespace lorvi {

namespace {

Error too_large() { return Error{"picture too large"}; }

// A zero side is refused too; the sides arrive widened to 64 bits, so the product is taken in
// 64-bit arithmetic.
bool size_ok(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}

// ---- PNG (libpng's simplified reader)
Result<RgbaImage> decode_png(const uint8_t* data, size_t size) {
  // The simplified API needs a zeroed png_image with its version set before the first read.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // This reads only the header, so the size is known and checked before any pixel memory is
  // allocated.
  if (!png_image_begin_read_from_memory(&img, data, size)) return Error{"not a readable PNG"};
  if (!size_ok(img.width, img.height)) {
    png_image_free(&img);
    return too_large();
  }
  // Whatever the file stores, libpng is asked for 8-bit RGBA, four bytes per pixel, matching the
  // buffer sized below.
  img.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.pixels.resize(size_t(img.width) * img.height * 4);
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return Error{"broken PNG"};
  }
  return out;
}

// ---- JPEG
struct JpegError {
  // mgr comes first so that cinfo->err, which points at it, can be cast back to the whole
  // JpegError in jpeg_fail.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg's error_exit must not return: this jumps back to the setjmp in decode_jpeg_into, which
// destroys the decompressor and reports a broken JPEG.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// Kept free of objects with destructors between setjmp and longjmp.
const char* decode_jpeg_into(const uint8_t* data, size_t size, RgbaImage* out) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return "broken JPEG";
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return "broken JPEG";
  }
  // Checked after the header and before jpeg_start_decompress and the resize, so an oversized
  // picture costs no pixel memory.
  if (!size_ok(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return "picture too large";
  }
  // libjpeg does not turn CMYK or YCCK into RGB, so those are read as CMYK and converted below;
  // all else comes directly as opaque RGBA.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  // Sized from the output dimensions, known only after start_decompress; each scanline is then
  // written straight into its own row.
  out->pixels.resize(size_t(out->width) * out->height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + size_t(cinfo.output_scanline) * out->width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  if (cmyk) {
    // Adobe writes CMYK inverted; that is what nearly every CMYK JPEG carries.
    bool inverted = cinfo.saw_Adobe_marker;
    for (size_t i = 0; i + 3 < out->pixels.size(); i += 4) {
      uint8_t* p = &out->pixels[i];
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      // Afterwards 255 means no ink in every case, so red = c × k / 255: c 255 and k 255 give 255
      // (white), c 0 gives 0.
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = uint8_t(c * k / 255);
      p[1] = uint8_t(m * k / 255);
      p[2] = uint8_t(y * k / 255);
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return nullptr;
}

// The image is filled by pointer outside decode_jpeg_into and moved out only when no error text
// comes back.
Result<RgbaImage> decode_jpeg(const uint8_t* data, size_t size) {
  auto out = std::make_unique<RgbaImage>();
  if (const char* e = decode_jpeg_into(data, size, out.get())) return Error{e};
  return std::move(*out);
}

// ---- GIF: the first frame drawn on the logical screen, transparent elsewhere.
struct GifSource {
  const uint8_t* data;
  size_t size, pos;
};
int gif_read(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Reads are clamped to the bytes left, so at the end giflib gets a short read instead of bytes
  // beyond the buffer.
  size_t n = std::min(size_t(len), src->size - src->pos);
  std::memcpy(buf, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

Result<RgbaImage> decode_gif(const uint8_t* data, size_t size) {
  GifSource src{data, size, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &err);
  if (!gif) return Error{"broken GIF"};
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(gif, [](GifFileType* g) {
    int e;
    DGifCloseFile(g, &e);
  });
  // The output canvas is the logical screen, so its size is what gets checked before allocation.
  if (!size_ok(gif->SWidth, gif->SHeight)) return too_large();
  // -1 means no transparent index; a graphics control block seen before the frame replaces it.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Error{"broken GIF"};
    if (type == TERMINATE_RECORD_TYPE) return Error{"GIF without a frame"};
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Error{"broken GIF"};
      // ext[0] is the block's byte count; a graphics control block needs at least four.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read through before the next record type can be read.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Error{"broken GIF"};
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return Error{"broken GIF"};
    const GifImageDesc& d = gif->Image;
    ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    // The frame is checked apart from the screen because the line buffer is d.Width long; parts
    // outside the screen are clipped in put_row.
    if (!map || d.Width <= 0 || d.Height <= 0 || !size_ok(d.Width, d.Height)) return Error{"broken GIF"};
    RgbaImage out;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    // The canvas starts all zero, fully transparent, so screen areas the frame does not cover stay
    // see-through.
    out.pixels.assign(size_t(out.width) * out.height * 4, 0);
    std::vector<GifPixelType> line(d.Width);
    auto put_row = [&](int y) {
      int ty = d.Top + y;
      if (ty < 0 || ty >= out.height) return;
      for (int x = 0; x < d.Width; ++x) {
        int tx = d.Left + x;
        if (tx < 0 || tx >= out.width) continue;
        int idx = line[x];
        // An index at or beyond the map's ColorCount is skipped like the transparent one, so no
        // read passes the colour table.
        if (idx == transparent || idx >= map->ColorCount) continue;
        uint8_t* p = &out.pixels[(size_t(ty) * out.width + tx) * 4];
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows come in four passes; for a height of 5 they arrive as 0, 4, 2, 1, 3, each
      // placed at its true y.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass]) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return Error{"broken GIF"};
          put_row(y);
        }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return Error{"broken GIF"};
        put_row(y);
      }
    }
    return out;
  }
}

// ---- TIFF, read from memory through libtiff's client interface.
struct TiffSource {
  const uint8_t* data;
  toff_t size, pos;
};
tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t len) {
  auto* s = static_cast<TiffSource*>(h);
  if (len < 0 || s->pos >= s->size) return 0;
  toff_t n = std::min<toff_t>(toff_t(len), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return tmsize_t(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// SEEK_END counts from the data's size; a target before 0 fails with -1, while one past the end is
// allowed and then reads nothing.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(s->pos) : int64_t(s->size);
  int64_t to = base + int64_t(off);
  if (to < 0) return toff_t(-1);
  s->pos = toff_t(to);
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<RgbaImage> decode_tiff(const uint8_t* data, size_t size) {
  TiffSource src{data, toff_t(size), 0};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
  // Caps any single libtiff allocation at a full RGBA picture of the pixel limit plus 1024 bytes.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxImagePixels) * 4 + 1024);
  // Mode "rm" opens for reading without memory mapping; libtiff reaches the bytes only through the
  // callbacks above.
  TIFF* tif = TIFFClientOpenExt("clipboard", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                nullptr, nullptr, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return Error{"broken TIFF"};
  std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
    return Error{"broken TIFF"};
  if (!size_ok(w, h)) return too_large();
  std::vector<uint32_t> raster(size_t(w) * h);
  // ORIENTATION_TOPLEFT makes raster row 0 the picture's top row; each 32-bit word packs one
  // pixel, unpacked by the TIFFGet macros below.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return Error{"broken TIFF"};
  RgbaImage out;
  out.width = int(w);
  out.height = int(h);
  out.pixels.resize(raster.size() * 4);
  for (size_t i = 0; i < raster.size(); ++i) {
    uint32_t p = raster[i];
    out.pixels[i * 4] = uint8_t(TIFFGetR(p));
    out.pixels[i * 4 + 1] = uint8_t(TIFFGetG(p));
    out.pixels[i * 4 + 2] = uint8_t(TIFFGetB(p));
    out.pixels[i * 4 + 3] = uint8_t(TIFFGetA(p));
  }
  return out;
}

// ---- PNG writer (fast compression, adaptive filtering)
void png_append(png_structp png, png_bytep buf, png_size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), buf, buf + len);
}
void png_flush_none(png_structp) {}
// libpng's error handler must not return; this jumps to the setjmp in encode_png_into.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warn(png_structp, png_const_charp) {}

bool encode_png_into(const RgbaImage& image, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // A jump from png_fail lands here; destroying the write struct also releases info when one was
  // created.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, png_append, png_flush_none);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Rows go top to bottom, each width × 4 bytes; encode_png has checked that the buffer holds
  // exactly that many.
  for (int y = 0; y < image.height; ++y)
    png_write_row(png, image.pixels.data() + size_t(y) * image.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Each test checks the length first, so data shorter than a signature is never read past; TIFF is
// accepted in both byte orders, classic and BigTIFF.
ImageFormat sniff_image(const uint8_t* data, size_t size) {
  auto starts = [&](const char* magic, size_t n, size_t at = 0) {
    return size >= at + n && std::memcmp(data + at, magic, n) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  if (starts("\xff\xd8\xff", 3)) return ImageFormat::Jpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::Gif;
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return ImageFormat::Tiff;
  // WebP: RIFF at offset 0 and WEBP at offset 8, after the four-byte RIFF size.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return ImageFormat::Webp;
  return ImageFormat::Unknown;
}

// Null or empty input is refused before sniffing; WebP is recognised only to be refused with its
// own message.
Result<RgbaImage> decode_image(const uint8_t* data, size_t size) {
  if (!data || size == 0) return Error{"no picture data"};
  switch (sniff_image(data, size)) {
    case ImageFormat::Png: return decode_png(data, size);
    case ImageFormat::Jpeg: return decode_jpeg(data, size);
    case ImageFormat::Gif: return decode_gif(data, size);
    case ImageFormat::Tiff: return decode_tiff(data, size);
    case ImageFormat::Webp: return Error{"WebP pictures are not supported"};
    case ImageFormat::Unknown: break;
  }
  return Error{"not a picture"};
}

// Negative sides are clamped to 0 so they fail size_ok, and the pixel buffer must be exactly width
// × height × 4 bytes.
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  if (!size_ok(uint64_t(std::max(image.width, 0)), uint64_t(std::max(image.height, 0))) ||
      image.pixels.size() != size_t(image.width) * image.height * 4)
    return Error{"bad picture"};
  auto out = std::make_unique<std::vector<uint8_t>>();
  if (!encode_png_into(image, out.get())) return Error{"PNG encoding failed"};
  return std::move(*out);
}

}  // namespace lorvi
