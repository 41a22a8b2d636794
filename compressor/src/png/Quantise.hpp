// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <compressor/ImageCompressor.hpp>
#include <compressor/Path.hpp>

#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"
#include "target/QualitySearch.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace compressor {

// The file steps' words when no pngquant is found.
inline constexpr const char* kPngquantMissing =
    "pngquant not found. Please make sure pngquant is installed or add it to the environment variable";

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
  // Where pngquant's messages go, as warnings.
  std::function<void(std::string_view)> warn;
  // optimize_png's effort on the result.
  int effort = kPngEffortDefault;
  // Bytes held in memory: messages name no file, and the error when
  // pngquant has gone is `missing`.
  bool anonymous = false;
  const char* missing = kPngquantMissing;
};

// One pngquant run with these quality arguments: its result with the chunks
// by the metadata policy (pngquant drops the colour description, and a
// result in the wrong colours is plainly wrong), or nothing when it
// declines. Its messages are warnings when `show_messages`. A failure, or a
// result that is no complete PNG, is a ToolError naming the file.
std::optional<std::vector<std::uint8_t>> quantise(const QuantiseRun& run, const std::vector<std::string>& quality_argv,
                                                  bool show_messages);

// Where pngquant declines: `given`, the PNG it was given (the source, or
// its resized pixels), with the chunks of `run.chunk_source` by the
// metadata policy where resized, packed without loss (pack_declined) to
// beat the source's size.
std::vector<std::uint8_t> pack_declined(const QuantiseRun& run, std::span<const std::uint8_t> given);

// pngquant's --quality arguments for a quality: a range as MIN-MAX, a single
// value as itself; none when it is absent or 0 (pngquant's default).
std::vector<std::string> pngquant_quality_args(const Quality& quality);

// pngquant's quality searched for a goal: `quantise_at(Q)` runs it with
// "0-Q" and gives its result, or nothing where it declines, and then the
// candidate is `fallback` (the input, or what stands for it) with the
// `original` pixels. Candidates are decoded with `decode` and scored
// against `reference`.
SearchResult search_pngquant_quality(const std::function<std::optional<std::vector<std::uint8_t>>(int)>& quantise_at,
                                     const std::function<Image(std::span<const std::uint8_t>)>& decode,
                                     std::span<const std::uint8_t> fallback, const Image& original,
                                     const Ssimulacra2& reference, const QualityGoal& goal);

// pngquant would read a leading "-" as an option.
std::string as_argument(const Path& path);

}  // namespace compressor
