// SPDX-License-Identifier: BSD-3-Clause
#include "site/Picture.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace compressor::site {
namespace {

// Where a format's <source> goes: better-compressing formats first, as a
// browser takes the first type it supports.
int source_rank(std::string_view format) {
  if (format == "avif") return 0;
  if (format == "jxl") return 1;
  if (format == "webp") return 2;
  // JPEG, PNG and unknown names share this rank, so the stable sort in picture_html keeps them in
  // the order first seen.
  return 3;
}

// The list is taken by value because it is sorted here. The result is already escaped for an
// attribute, so callers insert it as it is.
std::string srcset(std::vector<const PictureVariant*> of_format) {
  std::stable_sort(of_format.begin(), of_format.end(),
                   [](const PictureVariant* a, const PictureVariant* b) { return a->width < b->width; });
  std::string out;
  std::uint32_t last = 0;
  for (const PictureVariant* v : of_format) {
    // Of several variants with one width the stable sort leaves the first listed in front, and
    // that one is kept: 480, 960, 960 gives two entries. The test on out lets a first entry of
    // width 0 through, as last also starts at 0.
    if (!out.empty() && v->width == last) continue;  // widths above the source collapse onto one file
    if (!out.empty()) out += ", ";
    out += url_path_encode(v->path) + " " + std::to_string(v->width) + "w";
    last = v->width;
  }
  return html_escape(out);
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_path_encode(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    // Where char is signed, a byte above 0x7F would be negative and print as more than two digits.
    // Through unsigned char the UTF-8 bytes C3 A9 become %C3%A9.
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      // Room for "%", two hex digits and the closing NUL.
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

std::string mime_type(std::string_view format) {
  if (format == "jpeg") return "image/jpeg";
  return "image/" + std::string(format);
}

std::string picture_html(std::span<const PictureVariant> variants, const PictureOptions& options) {
  // The code below relies on at least one variant: formats.back() and the dereferenced max_element
  // need a non-empty list.
  if (variants.empty()) return {};
  // Formats in the order first seen, then by rank.
  std::vector<std::string> formats;
  for (const PictureVariant& v : variants) {
    if (std::find(formats.begin(), formats.end(), v.format) == formats.end()) formats.push_back(v.format);
  }
  std::string fallback;
  for (const char* f : {"jpeg", "png"}) {
    if (fallback.empty() && std::find(formats.begin(), formats.end(), f) != formats.end()) fallback = f;
  }
  // Taken before the sort, so "last" means last seen. With webp then avif this picks avif; after
  // sorting it would be webp.
  if (fallback.empty()) fallback = formats.back();
  std::stable_sort(formats.begin(), formats.end(),
                   [](const std::string& a, const std::string& b) { return source_rank(a) < source_rank(b); });
  const auto of = [&](const std::string& format) {
    std::vector<const PictureVariant*> found;
    for (const PictureVariant& v : variants) {
      if (v.format == format) found.push_back(&v);
    }
    return found;
  };
  const std::string sizes = html_escape(options.sizes);
  std::string out = "<picture>\n";
  for (const std::string& format : formats) {
    if (format == fallback) continue;
    out += "  <source type=\"" + html_escape(mime_type(format)) + "\" srcset=\"" + srcset(of(format)) +
           "\" sizes=\"" + sizes + "\">\n";
  }
  const std::vector<const PictureVariant*> img = of(fallback);
  // max_element returns the first of equally wide variants, the same one srcset keeps, so src
  // names a file that the srcset lists too.
  const PictureVariant* widest = *std::max_element(
      img.begin(), img.end(), [](const PictureVariant* a, const PictureVariant* b) { return a->width < b->width; });
  out += "  <img src=\"" + html_escape(url_path_encode(widest->path)) + "\" srcset=\"" + srcset(img) +
         "\" sizes=\"" + sizes + "\" width=\"" + std::to_string(widest->width) + "\" height=\"" +
         std::to_string(widest->height) + "\" loading=\"lazy\" decoding=\"async\" alt=\"" +
         html_escape(options.alt) + "\">\n";
  out += "</picture>\n";
  return out;
}

}  // namespace compressor::site
