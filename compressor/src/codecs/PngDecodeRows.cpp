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

}  // namespace

// The same limits, format and flags as decode_png, so the rows are its rows.
PngRows::PngRows(std::span<const std::uint8_t> data, Channels channels) : ctx_(spng_ctx_new(0)) {
  spng_ctx* ctx = ctx_.get();
  if (ctx == nullptr) throw ImageError("png decode: out of memory");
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
  width_ = ihdr.width;
  height_ = ihdr.height;
  channels_ = alpha ? 4 : 3;
  const int flags = (alpha ? SPNG_DECODE_TRNS : 0) | SPNG_DECODE_PROGRESSIVE;
  check(spng_decode_image(ctx, nullptr, 0, alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8, flags), "spng_decode_image");
  // The chunks ahead of the image data are read by now.
  in_order_ = ihdr.interlace_method == SPNG_INTERLACE_NONE && !gamma_to_apply(ctx) && orientation(ctx) == 1;
  row_.resize(std::size_t{width_} * static_cast<std::size_t>(channels_));
}

const std::uint8_t* PngRows::next_row() {
  const int rc = spng_decode_row(ctx_.get(), row_.data(), row_.size());
  // The end of the image data is no error once the last row is in.
  if (rc != SPNG_EOI) check(rc, "spng_decode_image");
  return row_.data();
}

bool PngRows::finish(Image& image) {
  check(spng_decode_chunks(ctx_.get()), "spng_decode_chunks");
  if (orientation(ctx_.get()) != 1) return false;
  spng_iccp iccp{};
  if (spng_get_iccp(ctx_.get(), &iccp) == 0) {
    const auto* profile = reinterpret_cast<const std::uint8_t*>(iccp.profile);
    if (is_rgb_icc_profile({profile, iccp.profile_len})) image.icc_profile.assign(profile, profile + iccp.profile_len);
  }
  // No gAMA to apply (in_order), so this adds the metadata only.
  apply_png_extras(ctx_.get(), image);
  return true;
}

}  // namespace compressor
