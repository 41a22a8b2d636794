// SPDX-License-Identifier: BSD-3-Clause
#include "QualityInteger.hpp"

namespace imgslim {

// Turns command-line strings into the library's types and passes the work on to ImageCompressor,
// for one path or for a batch. An empty input path throws CompressError before the library is
// called, while an empty output counts as not given.
void cli_compress(const std::string& fp, bool force, compressor::Quality quality,
                  const std::optional<std::string>& output, bool webp) {
  if (fp.empty()) {
    throw compressor::CompressError(compressor::ErrorKind::InvalidValue,
                                    "\"\": The file path or directory cannot be empty");
  }
  std::optional<compressor::Path> output_path;
  if (output && !output->empty()) output_path = compressor::Path(*output);
  compressor::ImageCompressor::compress_image(compressor::Path(fp), force, quality, output_path, webp);
}

compressor::BatchSummary cli_compress_paths(const std::vector<std::string>& paths, const std::optional<std::string>& output,
                                            compressor::BatchOptions options) {
  // Checks all paths before the batch starts, so an empty one in third place stops the run before
  // the first two are compressed.
  std::vector<compressor::Path> inputs;
  for (const std::string& fp : paths) {
    if (fp.empty()) {
      throw compressor::CompressError(compressor::ErrorKind::InvalidValue,
                                      "\"\": The file path or directory cannot be empty");
    }
    inputs.emplace_back(fp);
  }
  // Clears any output the caller left in options, so the output argument alone decides.
  options.compress.output.reset();
  if (output && !output->empty()) options.compress.output = compressor::Path(*output);
  return compressor::ImageCompressor::compress_batch(inputs, options);
}

}  // namespace imgslim
