// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <compressor/Path.hpp>

#include "png/PngChunks.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace compressor {

struct QuantiseRun {
  std::string tool;  // pngquant's path
  Path file;         // the file the user named, for messages
  Path input;        // the PNG pngquant reads
  Path staged;       // where it writes, in a folder of the caller's own
  Path shown;        // the name `staged` is shown as in its messages
  // The PNG whose colour and metadata chunks the result gets back.
  std::span<const std::uint8_t> chunk_source;
  bool keep_metadata = false;
  // Set when `input` holds the pixels upright at this size.
  std::optional<PixelSize> resized;
};

// One pngquant run with these quality arguments: its result with the chunks
// by the metadata policy (pngquant drops the colour description, and a
// result in the wrong colours is plainly wrong), or nothing when it
// declines. Its messages are warnings when `show_messages`. A failure, or a
// result that is no complete PNG, is a ToolError naming the file.
std::optional<std::vector<std::uint8_t>> quantise(const QuantiseRun& run, const std::vector<std::string>& quality_argv,
                                                  bool show_messages);

// pngquant would read a leading "-" as an option.
std::string as_argument(const Path& path);

}  // namespace compressor
