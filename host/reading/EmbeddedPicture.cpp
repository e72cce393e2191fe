#include "host/reading/EmbeddedPicture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if QZBMP_EMBEDDED
// clang-format off: jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <csetjmp>
#include <cstdio>
// clang-format on
#endif

namespace qzhost {
namespace {

std::string sizeText(uint32_t width, uint32_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

std::string otherSize(const char* format,
                      uint32_t width,
                      uint32_t height,
                      uint32_t wanted,
                      uint32_t wantedHeight) {
  return std::string("the embedded ") + format + " is " +
         sizeText(width, height) + " pixels; the header says " +
         sizeText(wanted, wantedHeight);
}

#if QZBMP_EMBEDDED

// ------------------------------------------------------------------ PNG

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t at;
  bool ended;  // a read asked for bytes past the end
  char text[160];
};

void readPngBytes(png_structp png, png_bytep out, size_t n) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > source->size - source->at) {
    source->ended = true;
    png_error(png, "the PNG data ends early");
  }
  std::memcpy(out, source->data + source->at, n);
  source->at += n;
}

void pngError(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  // NOLINTNEXTLINE(cert-err33-c): a message cut short is still a message.
  std::snprintf(source->text, sizeof source->text, "%s", message);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// The largest ancillary chunk kept in memory while reading (text, profiles
// the picture does not need).
constexpr png_alloc_size_t kPngChunkLimit = png_alloc_size_t{8} << 20;
// Image data is taken this many bytes at a time: data that ends early
// loses at most the rows these bytes would have completed.
constexpr size_t kPngDataStep = 1024;

EmbeddedEnd decodePng(const uint8_t* data,
                      size_t size,
                      uint32_t width,
                      uint32_t height,
                      Picture& out,
                      std::string& why) {
  PngSource source{data, size, 0, false, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source,
                                           pngError, pngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    why = "not enough memory for the embedded PNG";
    return EmbeddedEnd::kNoMemory;
  }
  // Allocated before the jump point: a jump back skips no destructor.
  std::unique_ptr<uint8_t[]> scratch;
  std::vector<png_bytep> rows;
  volatile bool interlaced = false;
  volatile EmbeddedEnd end = EmbeddedEnd::kRefused;
  // libpng reports errors by a jump back here; nothing between is a C++
  // object that a jump would skip.
  // NOLINTNEXTLINE(cert-err52-cpp)
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (interlaced)
      out.reset(width, height, out.kind(), false);
    if (end == EmbeddedEnd::kNoMemory || source.ended) {
      why = source.text;
      return end;
    }
    why = std::string("the embedded PNG cannot be decoded: ") + source.text;
    return end;
  }
  png_set_read_fn(png, &source, readPngBytes);
  png_set_user_limits(png, width, height);
  png_set_chunk_malloc_max(png, kPngChunkLimit);
  png_set_compression_buffer_size(png, kPngDataStep);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (w != width || h != height) {
    png_destroy_read_struct(&png, &info, nullptr);
    why = otherSize("PNG", w, h, width, height);
    return EmbeddedEnd::kRefused;
  }
  const int colour = png_get_color_type(png, info);
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 ||
                     png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Every form to 8-bit RGB or RGBA.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  interlaced = png_set_interlace_handling(png) > 1;
  png_read_update_info(png, info);
  const PixelKind kind = alpha ? PixelKind::kRgba : PixelKind::kRgb;
  out.reset(width, height, kind, false);
  if (png_get_rowbytes(png, info) != out.rowBytes()) {
    png_destroy_read_struct(&png, &info, nullptr);
    why = "the embedded PNG decodes to rows of another size";
    return EmbeddedEnd::kRefused;
  }
  end = EmbeddedEnd::kCut;
  if (interlaced) {
    // Passes revisit every row: the rows are made first, then filled.
    try {
      rows.resize(height);
    } catch (const std::bad_alloc&) {
      end = EmbeddedEnd::kNoMemory;
      png_error(png, "not enough memory for the embedded PNG's rows");
    }
    for (uint32_t y = 0; y < height; ++y) {
      rows[y] = out.appendRow(y);
      if (rows[y] == nullptr) {
        end = EmbeddedEnd::kNoMemory;
        png_error(png, "not enough memory for the embedded PNG's rows");
      }
    }
    png_read_image(png, rows.data());
  } else {
    // A row is kept once whole: a cut row is not shown half decoded.
    scratch.reset(new (std::nothrow) uint8_t[out.rowBytes()]);
    if (!scratch) {
      end = EmbeddedEnd::kNoMemory;
      png_error(png, "not enough memory for the embedded PNG's rows");
    }
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(png, scratch.get(), nullptr);
      uint8_t* row = out.appendRow(y);
      if (row == nullptr) {
        end = EmbeddedEnd::kNoMemory;
        png_error(png, "not enough memory for the embedded PNG's rows");
      }
      std::memcpy(row, scratch.get(), out.rowBytes());
    }
  }
  // The end of the image data is checked, not what follows it.
  png_destroy_read_struct(&png, &info, nullptr);
  return EmbeddedEnd::kWhole;
}

// ----------------------------------------------------------------- JPEG

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  // The first output row that the data ending early left undecoded.
  uint32_t cutAt;
  bool cut;
};

void jpegErrorExit(j_common_ptr common) {
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  (*common->err->format_message)(common, errors->text);
  std::longjmp(errors->jump, 1);  // NOLINT(cert-err52-cpp): libjpeg's way
}

void jpegMessage(j_common_ptr common, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  if (level < 0 && common->err->msg_code == JWRN_JPEG_EOF && !errors->cut &&
      common->is_decompressor) {
    // The source stands in an end of image for the missing data: rows from
    // the one being decoded on are made up.
    errors->cut = true;
    errors->cutAt = reinterpret_cast<j_decompress_ptr>(common)->output_scanline;
  }
}

// Workspace the decoder may take beside the rows. A progressive picture
// keeps 128 bytes of coefficients a block of 8 × 8 samples, and its first
// scan spends at least a bit on every block: a file of n bytes has at most
// 8n blocks, so its workspace is bounded by its bytes, not by the size its
// header declares.
constexpr uint64_t kJpegWorkspacePerByte = uint64_t{8} * 128;
constexpr uint64_t kJpegWorkspaceFloor = uint64_t{16} << 20;

uint64_t jpegWorkspace(uint32_t width, uint32_t height, size_t size) {
  const uint64_t wholePicture = uint64_t{width} * height * 3 * 2;
  return std::min(wholePicture, uint64_t{size} * kJpegWorkspacePerByte) +
         kJpegWorkspaceFloor;
}

EmbeddedEnd decodeJpeg(const uint8_t* data,
                       size_t size,
                       uint32_t width,
                       uint32_t height,
                       Picture& out,
                       std::string& why) {
  jpeg_decompress_struct jpeg;
  std::memset(&jpeg, 0, sizeof jpeg);
  JpegErrors errors;
  std::memset(&errors, 0, sizeof errors);
  jpeg.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegErrorExit;
  errors.manager.emit_message = jpegMessage;
  volatile EmbeddedEnd end = EmbeddedEnd::kRefused;
  // libjpeg reports errors by a jump back here, as libpng does.
  // NOLINTNEXTLINE(cert-err52-cpp)
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&jpeg);
    if (errors.manager.msg_code == JERR_NO_BACKING_STORE) {
      // The workspace the picture needs is past what its bytes can hold.
      why = "the embedded JPEG declares " + sizeText(width, height) +
            " pixels, more than its " + std::to_string(size) +
            " bytes can hold";
      return EmbeddedEnd::kRefused;
    }
    if (errors.manager.msg_code == JERR_OUT_OF_MEMORY) {
      why = "not enough memory for the embedded JPEG";
      return EmbeddedEnd::kNoMemory;
    }
    why = std::string("the embedded JPEG cannot be decoded: ") + errors.text;
    return end;
  }
  jpeg_create_decompress(&jpeg);
  jpeg.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(
      jpegWorkspace(width, height, size), uint64_t{1} << 40));
  jpeg_mem_src(&jpeg, data, static_cast<unsigned long>(size));
  jpeg_read_header(&jpeg, TRUE);
  if (jpeg.image_width != width || jpeg.image_height != height) {
    jpeg_destroy_decompress(&jpeg);
    why = otherSize("JPEG", jpeg.image_width, jpeg.image_height, width, height);
    return EmbeddedEnd::kRefused;
  }
  jpeg.out_color_space = JCS_RGB;
  jpeg_start_decompress(&jpeg);
  out.reset(width, height, PixelKind::kRgb, false);
  end = EmbeddedEnd::kCut;
  while (jpeg.output_scanline < jpeg.output_height) {
    const uint32_t y = jpeg.output_scanline;
    if (errors.cut && y >= errors.cutAt)
      break;
    JSAMPROW row = out.appendRow(y);
    if (row == nullptr) {
      jpeg_destroy_decompress(&jpeg);
      why = "not enough memory for the embedded JPEG's rows";
      return EmbeddedEnd::kNoMemory;
    }
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  const bool cut = errors.cut;
  jpeg_destroy_decompress(&jpeg);
  if (cut) {
    why = "the embedded JPEG's data ends early";
    return EmbeddedEnd::kCut;
  }
  return EmbeddedEnd::kWhole;
}

#endif  // QZBMP_EMBEDDED

}  // namespace

bool decodesEmbedded(EmbeddedFormat) {
  return QZBMP_EMBEDDED != 0;
}

EmbeddedEnd decodeEmbedded(EmbeddedFormat format,
                           const uint8_t* data,
                           size_t size,
                           uint32_t width,
                           uint32_t height,
                           Picture& out,
                           std::string& why) {
#if QZBMP_EMBEDDED
  return format == EmbeddedFormat::kPng
             ? decodePng(data, size, width, height, out, why)
             : decodeJpeg(data, size, width, height, out, why);
#else
  (void)data;
  (void)size;
  (void)width;
  (void)height;
  (void)out;
  why = std::string("this build does not decode embedded ") +
        (format == EmbeddedFormat::kPng ? "PNG" : "JPEG") + " pictures";
  return EmbeddedEnd::kRefused;
#endif
}

}  // namespace qzhost
