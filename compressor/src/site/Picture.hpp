// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The <picture> markup for one input's variants.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace compressor::site {

struct PictureVariant {
  // Its path relative to the page ("/" between components), as stored on
  // disk: picture_html percent-encodes it.
  std::string path;
  std::string format;  // "avif", "jxl", "webp", "jpeg", "png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PictureOptions {
  // The sizes attribute: the width the image takes on the page.
  std::string sizes = "100vw";
  std::string alt;
};

// <picture>, one <source type srcset sizes> for each format but the fallback
// (AVIF, then JPEG XL, then WebP, then any other), and an <img> of the
// fallback (JPEG, else PNG, else the last format there is): src and width and
// height of its widest variant, its srcset, sizes, loading="lazy",
// decoding="async" and alt. Each srcset lists a format's variants by width,
// narrowest first, one per width. Lines end with "\n", the inner ones
// indented by two spaces. Empty when there are no variants.
std::string picture_html(std::span<const PictureVariant> variants, const PictureOptions& options = {});

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);
// Every byte but ASCII letters, digits, "-", ".", "_", "~" and "/" as %XX.
std::string url_path_encode(std::string_view path);
// "image/avif", "image/webp", "image/jpeg", "image/png", "image/jxl"; else "image/" and the name.
std::string mime_type(std::string_view format);

}  // namespace compressor::site
