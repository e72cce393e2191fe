/*
 * Encodes raw 8-bit samples to PNG or JPEG bytes and decodes JPEG bytes to RGB, all in memory.
 * Rows are packed without padding, so row y starts at y × width × channels, and the caller must
 * supply height such rows. The PNG goes through libpng's simplified calls; the JPEG functions
 * drive libjpeg through its required order of create, set up, start, row loop, finish and destroy.
 */
#include "tests/host/EmbeddedFiles.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>

namespace qzhosttest {

std::vector<uint8_t> pngOf(const std::vector<uint8_t>& samples,
                           uint32_t width,
                           uint32_t height,
                           int channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A null buffer makes libpng report the encoded size without storing the file, so the second
  // call has a vector of the right length to fill.
  png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0,
                            nullptr);
  std::vector<uint8_t> file(size);
  png_image_write_to_memory(&image, file.data(), &size, 0, samples.data(), 0,
                            nullptr);
  file.resize(size);
  return file;
}

std::vector<uint8_t> jpegOf(const std::vector<uint8_t>& samples,
                            uint32_t width,
                            uint32_t height,
                            int components,
                            bool progressive) {
  jpeg_compress_struct jpeg;
  jpeg_error_mgr errors;
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&jpeg, &buffer, &size);
  jpeg.image_width = width;
  jpeg.image_height = height;
  jpeg.input_components = components;
  jpeg.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, 95, TRUE);
  if (progressive)
    jpeg_simple_progression(&jpeg);
  jpeg_start_compress(&jpeg, TRUE);
  while (jpeg.next_scanline < height) {
    // libjpeg takes rows it does not write as non-const.
    auto* row = const_cast<JSAMPLE*>(
        &samples[size_t{jpeg.next_scanline} * width * components]);
    jpeg_write_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  // libjpeg allocated the buffer with malloc, and its address and size are final once
  // jpeg_finish_compress has run; hence the copy here and the free after it.
  std::vector<uint8_t> file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

std::vector<uint8_t> rgbOfJpeg(const std::vector<uint8_t>& file) {
  jpeg_decompress_struct jpeg;
  jpeg_error_mgr errors;
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&jpeg);
  jpeg_mem_src(&jpeg, file.data(), file.size());
  jpeg_read_header(&jpeg, TRUE);
  // This must follow jpeg_read_header, which sets the default colour space, and precede the start,
  // which fixes the conversion to three bytes a pixel.
  jpeg.out_color_space = JCS_RGB;
  jpeg_start_decompress(&jpeg);
  std::vector<uint8_t> rgb(size_t{jpeg.output_width} * jpeg.output_height * 3);
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = &rgb[size_t{jpeg.output_scanline} * jpeg.output_width * 3];
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  return rgb;
}

}  // namespace qzhosttest
