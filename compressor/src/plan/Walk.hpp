// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The walk of a batch run: every file it will hand to compress_image, in
// order, taken before any file is compressed.

#include <compressor/ImageCompressor.hpp>
#include <compressor/Path.hpp>

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

namespace compressor {

struct WalkItem {
  Path file;
  // Its path relative to its input (for a file given itself, its name): what
  // its shard is chosen by.
  Path relative;
  // As compress_image gets them for this file.
  std::optional<Path> output;
  // Whether `output` names a folder, decided once by output_names_directory.
  bool output_is_directory = false;
  bool webp = false;
  // Found in a listing: passed by at its turn unless it is a regular file then.
  bool listed = false;
  // The mirrored directory under the output, created at the file's turn.
  std::optional<Path> mirror;
  // A failure met while walking, reported at this place in the order.
  std::exception_ptr error;
};

// Checks `input` and its output as compress_image does (creating an output
// directory) and appends its files: the input itself, or the image files of
// the directory in listing order, with subdirectories entered where they are
// listed when `recursive`. With `create` off no output directory is made.
// Returns how many other files of the folders it passed over.
std::size_t walk_input(const Path& input, std::optional<Path> output, bool webp, std::optional<ImageFormat> format,
                       bool recursive, std::vector<WalkItem>& items, bool create = true);

// The result names a walked file is known to get before it runs: with force
// and an output, its input's name in the output folder, or the output's own
// name; with webp, the WebP made from it too.
std::vector<Path> fixed_targets(const WalkItem& item, const CompressOptions& options);
// With variants: drops the files found in folders that are named as a
// variant of another file beside them by `names` (photo-480.jpg beside
// photo.png), so that a run beside its inputs does not take an earlier
// run's variants for inputs. Returns how many.
std::size_t drop_variant_names(std::vector<WalkItem>& items, std::string_view names);
// Drops the files of other parts; failures stay.
void keep_shard(std::vector<WalkItem>& items, Shard shard);

}  // namespace compressor
