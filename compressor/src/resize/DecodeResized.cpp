// SPDX-License-Identifier: BSD-3-Clause
#include <optional>
#include <utility>

#include "codecs/JpegRows.hpp"
#include "codecs/PngDecodeRows.hpp"
#include "resize/Resize.hpp"

namespace compressor {
namespace {

Image resized(Image image, std::pair<std::uint32_t, std::uint32_t> size) {
  if (image.width == size.first && image.height == size.second) return image;
  return resize_image(image, size.first, size.second);
}

// A PNG whose rows come upright and as decode_png gives them is resized
// while it is decoded, so only a band of its rows is ever held. Absent when
// the file does not allow that, or when its header shows it already fits
// (then `fits` is set).
std::optional<Image> png_resized(std::span<const std::uint8_t> bytes, Channels channels,
                                 const ResizeRequest& request, bool& fits) {
  PngRows png(bytes, channels);
  if (!png.in_order()) return std::nullopt;
  const auto [w, h] = fit_inside(png.width(), png.height(), request);
  fits = w == png.width() && h == png.height();
  if (fits) return std::nullopt;
  Image image = resize_rows(png.width(), png.height(), png.channels(), [&] { return png.next_row(); }, w, h);
  if (!png.finish(image)) return std::nullopt;
  return image;
}


}  // namespace

Image decode_resized(std::span<const std::uint8_t> bytes, Channels channels, const ResizeRequest& request) {
  if (request.empty()) return decode_image(bytes, channels);
  bool fits = false;
  if (is_png_data(bytes)) {
    if (std::optional<Image> image = png_resized(bytes, channels, request, fits)) return std::move(*image);
  }
  const bool jpeg = is_jpeg_data(bytes);
  if (!jpeg) {
    Image image = decode_image(bytes, channels);
    const auto size = fit_inside(image.width, image.height, request);
    return resized(std::move(image), size);
  }
  // The header gives the upright size, and so the box, before any pixel is
  // decoded; the DCT then skips what the box does not need. Its reduction
  // averages stored (gamma-encoded) values with a crude filter, so Lanczos is
  // left at least a 2x reduction of its own. Measured on three wallpaper
  // photos against a linear-light Lanczos reference (bench/RESULTS-resize.md):
  // shrinking to just above the box scores SSIMULACRA2 72-76, leaving 2x
  // 86-88, a full decode 94.
  const auto [w, h] = jpeg_upright_size(bytes);
  check_dimensions("jpeg decode", w, h);
  const auto size = fit_inside(w, h, request);
  if (size == std::pair{w, h}) return decode_jpeg(bytes);
  constexpr std::uint32_t kLanczosShare = 2;
  const JpegDecodeOptions scale{size.first * kLanczosShare, size.second * kLanczosShare};
  // Upright as stored, the rows go straight into the scaler; a turned image
  // is decoded whole and turned first.
  JpegRows rows(bytes, scale);
  if (rows.orientation() > 1 && rows.orientation() <= 8) return resized(decode_jpeg(bytes, scale), size);
  PixelBuffer row(std::size_t{rows.width()} * 3);
  Image image = resize_rows(
      rows.width(), rows.height(), 3,
      [&] {
        rows.read_row(row.data());
        return row.data();
      },
      size.first, size.second);
  rows.finish(image);
  return image;
}

std::optional<Image> decode_to_box(std::span<const std::uint8_t> bytes, Channels channels,
                                   const ResizeRequest& request) {
  if (request.empty()) return std::nullopt;
  bool fits = false;
  if (is_png_data(bytes)) {
    if (std::optional<Image> image = png_resized(bytes, channels, request, fits)) return image;
    if (fits) return std::nullopt;
  }
  const Image image = decode_image(bytes, channels);
  const auto [w, h] = fit_inside(image.width, image.height, request);
  if (w == image.width && h == image.height) return std::nullopt;
  return resize_image(image, w, h);
}

}  // namespace compressor
