// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The steps compress_image takes before it walks or dispatches, shared with
// the batch run so both check inputs and outputs alike.

#include <compressor/Path.hpp>

#include <optional>
#include <string>

namespace compressor {

inline bool is_png_suffix(const std::string& lower_suffix) { return lower_suffix == ".png"; }
inline bool is_jpeg_suffix(const std::string& lower_suffix) {
  return lower_suffix == ".jpg" || lower_suffix == ".jpeg";
}
inline bool is_image_name(const Path& path) {
  const std::string suffix = to_lower(path.suffix());
  return is_png_suffix(suffix) || is_jpeg_suffix(suffix);
}

// Fails unless something that is a regular file or a directory is at fp.
void check_input(const Path& fp);
// Creates an output directory named without a suffix; checks an output file's
// suffix against fp's, turning a ".webp" output into its "_2webp" path and
// switching webp on.
void prepare_output(const Path& fp, std::optional<Path>& output, bool& webp);

}  // namespace compressor
