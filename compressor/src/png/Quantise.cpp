// SPDX-License-Identifier: BSD-3-Clause
#include "png/Quantise.hpp"

#include <compressor/Errors.hpp>

#include "Warning.hpp"
#include "platform/FileSystem.hpp"
#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"
#include "png/Pngquant.hpp"

namespace compressor {

// Turns one pngquant run into a finished PNG, with a lossless way out for when pngquant declines.
// quantise builds the command line, runs it and sorts the outcome: a failure throws, a decline
// gives nothing, and a written file gets its chunks back and is packed again. That empty result is
// what search_pngquant_quality replaces with its fallback, and what pack_declined exists to
// follow. The quality arguments are made separately and passed in, so quantise itself knows
// nothing of ranges or goals.
std::vector<std::string> pngquant_quality_args(const Quality& quality) {
  if (const auto range = quality.range()) {
    return {"--quality", std::to_string(range->min) + "-" + std::to_string(range->max)};
  }
  // A single 0 falls through to no arguments, just like an absent quality; 80 gives "--quality
  // 80", and a range of 60 to 80 gives "60-80".
  if (const auto single = quality.single(); single && *single != 0) return {"--quality", std::to_string(*single)};
  return {};
}

SearchResult search_pngquant_quality(const std::function<std::optional<std::vector<std::uint8_t>>(int)>& quantise_at,
                                     const std::function<Image(std::span<const std::uint8_t>)>& decode,
                                     std::span<const std::uint8_t> fallback, const Image& original,
                                     const Ssimulacra2& reference, const QualityGoal& goal) {
  const Encoder encode = [&](int q) {
    Candidate candidate;
    std::optional<std::vector<std::uint8_t>> bytes = quantise_at(q);
    // A decline still has to yield a candidate the search can score, so the fallback's bytes are
    // paired with the original pixels and nothing is decoded.
    if (!bytes) {
      candidate.bytes.assign(fallback.begin(), fallback.end());
      candidate.decoded = original;
      return candidate;
    }
    // Decoding comes before the move, which leaves `*bytes` emptied.
    candidate.decoded = decode(*bytes);
    candidate.bytes = std::move(*bytes);
    return candidate;
  };
  return search_quality(encode, reference, goal);
}

std::vector<std::uint8_t> pack_declined(const QuantiseRun& run, std::span<const std::uint8_t> given) {
  // The size to beat is the source's even when `given` holds resized pixels.
  const std::uint64_t bar = run.chunk_source.size();
  if (!run.resized) return pack_declined(given, bar, run.effort, run.keep_metadata);
  // Kept in a named local because the span passed below points into it.
  const std::optional<std::vector<std::uint8_t>> with_chunks =
      png_result_to_policy(run.chunk_source, given, run.keep_metadata, run.resized);
  return pack_declined(with_chunks ? std::span<const std::uint8_t>(*with_chunks) : given, bar, run.effort,
                       run.keep_metadata);
}

std::string as_argument(const Path& path) { return path.str().starts_with("-") ? "./" + path.str() : path.str(); }

std::optional<std::vector<std::uint8_t>> quantise(const QuantiseRun& q, const std::vector<std::string>& quality_argv,
                                                  bool show_messages) {
  // With --skip-if-larger pngquant can exit with 98, which run_pngquant reports as declined.
  std::vector<std::string> argv = {q.tool, as_argument(q.input), "--skip-if-larger", "-f", "-o", q.staged.str()};
  argv.insert(argv.end(), quality_argv.begin(), quality_argv.end());
  // The kind was tested when the file was found: a FIFO put there since
  // would block pngquant for good.
  if (file_kind(q.file) == FileKind::other) {
    throw CompressError(ErrorKind::InvalidValue, quoted(q.file) + ": Not a regular file or directory");
  }
  const std::optional<PngquantRun> run = run_pngquant(argv, q.staged);
  if (!run) throw CompressError(ErrorKind::NotFound, q.missing);
  const std::vector<std::string> messages = pngquant_messages(*run, q.staged, q.shown);
  const std::string name = q.anonymous ? std::string() : quoted(q.file) + ": ";

  // On failure the messages become part of the exception's text, whatever `show_messages` says.
  if (run->outcome == PngquantRun::Outcome::failed) {
    std::string text = name + "pngquant failed (" + run->status + ")";
    for (const std::string& line : messages) text += ": " + line;
    throw ToolError(text);
  }
  if (show_messages) {
    for (const std::string& line : messages) {
      const std::string text = name + (line.starts_with("pngquant") ? line : "pngquant: " + line);
      q.warn ? q.warn(text) : print_warning(text);
    }
  }
  if (run->outcome == PngquantRun::Outcome::declined) return std::nullopt;
  if (!is_complete_png(run->png)) {
    throw ToolError(name + "pngquant wrote no readable PNG (" + run->status + ")");
  }
  std::optional<std::vector<std::uint8_t>> result = png_result_to_policy(q.chunk_source, run->png, q.keep_metadata, q.resized);
  // Without a policy result, pngquant's own bytes go on unchanged.
  if (!result) result = run->png;
  // pngquant deflates at zlib's level with its own filter choice: the same
  // pixels and chunks take fewer bytes. Where the optimiser cannot read
  // pngquant's file, that file is still the result.
  try {
    // If this throws, the assignment never happens and `result` keeps its earlier bytes; errors
    // other than ImageError pass through to the caller.
    result = optimize_png(*result, {.effort = q.effort, .keep_metadata = q.keep_metadata});
  } catch (const ImageError&) {
  }
  return result;
}

}  // namespace compressor
