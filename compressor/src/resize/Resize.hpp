// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Downscaling on the way through: the output size for a requested box, a
// linear-light Lanczos-3 resampler, and decoding straight to the box.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "codecs/Codecs.hpp"

namespace compressor {

// Bounds of the upright image; 0 leaves a bound unset.
struct ResizeRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t long_edge = 0;
  bool empty() const { return width == 0 && height == 0 && long_edge == 0; }
};

// The largest size of the source's aspect ratio inside every set bound, each
// side rounded to nearest and at least 1. Never larger than w x h: a box the
// image already fits returns w x h.
std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, const ResizeRequest& request);

// Lanczos-3 in linear light (the sRGB curve, whatever the colour profile
// says), with the colour premultiplied by alpha while it is filtered. 3 or 4
// channels; colour profile and metadata are kept as they are.
Image resize_image(const Image& src, std::uint32_t width, std::uint32_t height);

// Gives the source's next row (width * channels 8-bit samples, top down),
// valid until the next call.
using RowSource = std::function<const std::uint8_t*()>;
// resize_image on rows as they come: only a band of 32 source rows is held,
// so memory follows the output's size. The result has pixels only.
Image resize_rows(std::uint32_t src_w, std::uint32_t src_h, int channels, const RowSource& next_row,
                  std::uint32_t width, std::uint32_t height);

// Decodes and fits the image inside the request's box. JPEG is shrunk while
// it is decoded (libjpeg's DCT scaling) to no less than twice the box, and
// when stored upright its rows go straight into the scaler, so its memory
// follows the output size rather than the input's (a progressive JPEG still
// holds its coefficients). A PNG that is not interlaced, needs no gAMA
// applied and is upright before its image data is resized while it is
// decoded, holding only a band of its rows. The decoded image is returned as
// it is when the request is empty or the image already fits.
Image decode_resized(std::span<const std::uint8_t> bytes, Channels channels, const ResizeRequest& request);

// The decoded image fitted inside the box (PNG resized while it is decoded,
// as above; other formats decoded whole, JPEG too); absent when the request
// is empty or the image already fits.
std::optional<Image> decode_to_box(std::span<const std::uint8_t> bytes, Channels channels,
                                   const ResizeRequest& request);

}  // namespace compressor
