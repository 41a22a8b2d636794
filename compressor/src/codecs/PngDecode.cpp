// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Codecs.hpp"
#include "metadata/Metadata.hpp"
#include "codecs/PngDecodeExtras.hpp"

#include <compressor/Errors.hpp>

#include <spng.h>

#include <algorithm>
#include <memory>
#include <string>

namespace compressor {
namespace {

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

void check(int rc, const char* call) {
  if (rc != 0) throw ImageError(std::string("png decode: ") + call + ": " + spng_strerror(rc));
}

// The end of the image data is no error once every row is in.
void check_row(int rc) {
  if (rc != 0 && rc != SPNG_EOI) check(rc, "spng_decode_image");
}

// Adam7: pass p holds every x_step-th pixel from x_start of every y_step-th
// row from y_start.
struct Pass {
  std::uint32_t x_start, y_start, x_step, y_step;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

std::uint32_t pass_extent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// Writing the passes into the image as they come would touch every page of
// it with the first pass's sparse rows. Each pass is kept apart instead, in
// a buffer that grows with its data, and the image is put together once all
// of them are in, each buffer freed once copied: a whole interlaced image
// costs at most twice its size while it is put together.
void decode_interlaced(spng_ctx* ctx, Image& image) {
  const std::size_t px = static_cast<std::size_t>(image.channels);
  PixelBuffer passes[7];
  for (int p = 0; p < 7; ++p) {
    const std::size_t w = pass_extent(image.width, kAdam7[p].x_start, kAdam7[p].x_step);
    const std::size_t h = pass_extent(image.height, kAdam7[p].y_start, kAdam7[p].y_step);
    if (w != 0 && h != 0) passes[p].resize(w * h * px);
  }
  std::size_t filled[7] = {};
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(ctx, &info) != 0) break;  // past the last row
    const int p = info.pass;
    if (p < 0 || p > 6) check(SPNG_EINTERNAL, "spng_decode_image");
    const std::size_t row = pass_extent(image.width, kAdam7[p].x_start, kAdam7[p].x_step) * px;
    if (filled[p] + row > passes[p].size()) check(SPNG_EINTERNAL, "spng_decode_image");
    const int rc = spng_decode_scanline(ctx, passes[p].data() + filled[p], row);
    check_row(rc);
    filled[p] += row;
    if (rc == SPNG_EOI) break;
  }
  for (int p = 6; p >= 0; --p) {
    if (filled[p] != passes[p].size()) check(SPNG_EOI, "spng_decode_image");
    const Pass& a = kAdam7[p];
    const std::uint8_t* in = passes[p].data();
    for (std::uint32_t y = a.y_start; y < image.height && !passes[p].empty(); y += a.y_step) {
      std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.width * px;
      for (std::uint32_t x = a.x_start; x < image.width; x += a.x_step, in += px) {
        std::copy(in, in + px, out + std::size_t{x} * px);
      }
    }
    PixelBuffer().swap(passes[p]);
  }
}

}  // namespace

Image decode_png(std::span<const std::uint8_t> data, Channels channels) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx) throw ImageError("png decode: out of memory");
  // Metadata may cost the file's own size plus 64 MiB: a legal text chunk as
  // large as the file still decodes, and compressed text or profiles cannot
  // inflate to gigabytes.
  const std::size_t metadata_limit = data.size() + (std::size_t{1} << 26);
  check(spng_set_chunk_limits(ctx.get(), std::min<std::size_t>(metadata_limit, 0x7fffffff), metadata_limit),
        "spng_set_chunk_limits");
  check(spng_set_png_buffer(ctx.get(), data.data(), data.size()), "spng_set_png_buffer");

  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr), "spng_get_ihdr");
  check_dimensions("png decode", ihdr.width, ihdr.height);

  bool alpha = false;
  if (channels == Channels::keep_alpha) {
    spng_trns trns{};
    alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
            spng_get_trns(ctx.get(), &trns) == 0;
  }
  const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), fmt, &size), "spng_decoded_image_size");

  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.channels = alpha ? 4 : 3;
  // Sized for the header's claim, but a row costs memory only once decoded
  // (LargeBuffer.hpp): data that ends early commits only what came.
  image.pixels.resize(size);
  const int flags = (alpha ? SPNG_DECODE_TRNS : 0) | SPNG_DECODE_PROGRESSIVE;
  check(spng_decode_image(ctx.get(), image.pixels.data(), size, fmt, flags), "spng_decode_image");
  if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
    const std::size_t stride = size / ihdr.height;
    for (std::uint32_t y = 0; y < ihdr.height; ++y) {
      check_row(spng_decode_row(ctx.get(), image.pixels.data() + y * stride, stride));
    }
  } else {
    decode_interlaced(ctx.get(), image);
  }
  // The rest of the file down to IEND, with the checksum of the last image
  // data chunk: a file pngquant would refuse is refused here too.
  check(spng_decode_chunks(ctx.get()), "spng_decode_chunks");

  // Ancillary chunks are read by now, also those after the image data.
  spng_iccp iccp{};
  if (spng_get_iccp(ctx.get(), &iccp) == 0) {
    const auto* profile = reinterpret_cast<const std::uint8_t*>(iccp.profile);
    if (is_rgb_icc_profile({profile, iccp.profile_len})) image.icc_profile.assign(profile, profile + iccp.profile_len);
  }
  spng_exif exif{};
  if (spng_get_exif(ctx.get(), &exif) == 0) {
    apply_orientation(image, exif_orientation({reinterpret_cast<const std::uint8_t*>(exif.data), exif.length}));
  }
  apply_png_extras(ctx.get(), image);
  return image;
}

}  // namespace compressor
