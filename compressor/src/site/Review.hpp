// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A static page for looking over a run: each result beside its original,
// a slider over the two at the result's size, a button that shows one or
// the other, a 4x crop of the middle of both, and the numbers. One HTML file
// with its style and script inside; images by relative path, nothing from
// the network.

#include <compressor/Path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compressor::site {

struct ReviewItem {
  // Files as this process names them (relative to the working directory,
  // or absolute).
  Path original;
  Path result;
  std::string label;   // a heading, such as the source's relative path and the width
  std::string format;  // of the result
  std::uint32_t width = 0;  // of the result
  std::uint32_t height = 0;
  std::uint64_t original_bytes = 0;
  std::uint64_t result_bytes = 0;
  std::optional<double> score;
};

// The page, its image URLs relative to `page_folder`. Once loaded, each image
// carries data-state="loaded" or "broken" (a broken one is marked on the
// page), and <body> data-loaded and data-broken the counts.
std::string review_html(const std::vector<ReviewItem>& items, const Path& page_folder,
                        std::string_view title = "imgslim review");
// Writes the page at `page` through a temporary file renamed over it.
void write_review(const Path& page, const std::vector<ReviewItem>& items, std::string_view title = "imgslim review");

// `file` relative to `folder`, both taken from the working directory when
// relative, percent-encoded for a URL.
std::string relative_url(const Path& folder, const Path& file);

}  // namespace compressor::site
