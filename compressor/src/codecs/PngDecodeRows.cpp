// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/PngDecodeRows.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "codecs/PngDecodeExtras.hpp"
#include "metadata/Metadata.hpp"

namespace compressor {
namespace {

void check(int rc, const char* call) {
  if (rc != 0) throw ImageError(std::string("png decode: ") + call + ": " + spng_strerror(rc));
}

// The end of the image data is no error once every row is in.
void check_row(int rc) {
  if (rc != 0 && rc != SPNG_EOI) check(rc, "spng_decode_image");
}

int orientation(spng_ctx* ctx) {
  spng_exif exif{};
  if (spng_get_exif(ctx, &exif) != 0) return 1;
  return exif_orientation({reinterpret_cast<const std::uint8_t*>(exif.data), exif.length});
}

// apply_png_extras re-encodes the pixels for a gAMA that no sRGB or iCCP
// chunk overrides, unless it is within 2% of sRGB's (Gamma.hpp).
bool gamma_to_apply(spng_ctx* ctx) {
  double gamma = 0;
  std::uint8_t intent = 0;
  spng_iccp iccp{};
  if (spng_get_gama(ctx, &gamma) != 0 || spng_get_srgb(ctx, &intent) == 0 || spng_get_iccp(ctx, &iccp) == 0) {
    return false;
  }
  return gamma > 0 && std::isfinite(gamma) && std::abs(gamma * 2.2 - 1) > 0.02;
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

}  // namespace

PngRows::PngRows(std::span<const std::uint8_t> data, Channels channels, Use use) : ctx_(spng_ctx_new(0)) {
  spng_ctx* ctx = ctx_.get();
  if (ctx == nullptr) throw ImageError("png decode: out of memory");
  // Metadata may cost the file's own size plus 64 MiB: a legal text chunk as
  // large as the file still decodes, and compressed text or profiles cannot
  // inflate to gigabytes.
  const std::size_t metadata_limit = data.size() + (std::size_t{1} << 26);
  check(spng_set_chunk_limits(ctx, std::min<std::size_t>(metadata_limit, 0x7fffffff), metadata_limit),
        "spng_set_chunk_limits");
  check(spng_set_png_buffer(ctx, data.data(), data.size()), "spng_set_png_buffer");
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx, &ihdr), "spng_get_ihdr");
  check_dimensions("png decode", ihdr.width, ihdr.height);
  bool alpha = false;
  if (channels == Channels::keep_alpha) {
    spng_trns trns{};
    alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
            spng_get_trns(ctx, &trns) == 0;
  }
  const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  if (use == Use::whole) {
    std::size_t size = 0;
    check(spng_decoded_image_size(ctx, fmt, &size), "spng_decoded_image_size");
  }
  width_ = ihdr.width;
  height_ = ihdr.height;
  channels_ = alpha ? 4 : 3;
  interlaced_ = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  const int flags = (alpha ? SPNG_DECODE_TRNS : 0) | SPNG_DECODE_PROGRESSIVE;
  check(spng_decode_image(ctx, nullptr, 0, fmt, flags), "spng_decode_image");
  in_order_ = !interlaced_ && !gamma_to_apply(ctx) && orientation(ctx) == 1;
}

void PngRows::read_row(std::uint8_t* out) {
  check_row(spng_decode_row(ctx_.get(), out, std::size_t{width_} * static_cast<std::size_t>(channels_)));
}

const std::uint8_t* PngRows::next_row() {
  if (row_.empty()) row_.resize(std::size_t{width_} * static_cast<std::size_t>(channels_));
  read_row(row_.data());
  return row_.data();
}

// Writing the passes into the image as they come would touch every page of
// it with the first pass's sparse rows. Each pass is kept apart instead, in
// a buffer that grows with its data, and the image is put together once all
// of them are in, each buffer freed once copied: a whole interlaced image
// costs at most twice its size while it is put together.
void PngRows::read_interlaced(std::uint8_t* pixels) {
  spng_ctx* ctx = ctx_.get();
  const std::size_t px = static_cast<std::size_t>(channels_);
  PixelBuffer passes[7];
  for (int p = 0; p < 7; ++p) {
    const std::size_t w = pass_extent(width_, kAdam7[p].x_start, kAdam7[p].x_step);
    const std::size_t h = pass_extent(height_, kAdam7[p].y_start, kAdam7[p].y_step);
    if (w != 0 && h != 0) passes[p].resize(w * h * px);
  }
  std::size_t filled[7] = {};
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(ctx, &info) != 0) break;  // past the last row
    const int p = info.pass;
    if (p < 0 || p > 6) check(SPNG_EINTERNAL, "spng_decode_image");
    const std::size_t row = pass_extent(width_, kAdam7[p].x_start, kAdam7[p].x_step) * px;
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
    for (std::uint32_t y = a.y_start; y < height_ && !passes[p].empty(); y += a.y_step) {
      std::uint8_t* out = pixels + std::size_t{y} * width_ * px;
      for (std::uint32_t x = a.x_start; x < width_; x += a.x_step, in += px) {
        std::copy(in, in + px, out + std::size_t{x} * px);
      }
    }
    PixelBuffer().swap(passes[p]);
  }
}

// The rest of the file down to IEND, with the checksum of the last image
// data chunk: a file pngquant would refuse is refused here too.
void PngRows::read_to_end() { check(spng_decode_chunks(ctx_.get()), "spng_decode_chunks"); }

// Ancillary chunks are read by now, also those after the image data.
void PngRows::add_metadata(Image& image) {
  spng_iccp iccp{};
  if (spng_get_iccp(ctx_.get(), &iccp) == 0) {
    const auto* profile = reinterpret_cast<const std::uint8_t*>(iccp.profile);
    if (is_rgb_icc_profile({profile, iccp.profile_len})) image.icc_profile.assign(profile, profile + iccp.profile_len);
  }
  apply_png_extras(ctx_.get(), image);
}

bool PngRows::finish(Image& image) {
  read_to_end();
  if (orientation(ctx_.get()) != 1) return false;
  // No gAMA to apply (in_order), so this adds the metadata only.
  add_metadata(image);
  return true;
}

void PngRows::finish_whole(Image& image) {
  read_to_end();
  apply_orientation(image, orientation(ctx_.get()));
  add_metadata(image);
}

}  // namespace compressor
