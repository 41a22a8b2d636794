// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What a file step is handed and what it hands back. The batch gives each
// file a context of its own (its place in the walk, the run's environment
// and result claims, its encoder threads) and reads the result from it once
// the step returns; a file compressed on its own gets a plain context whose
// warnings are printed as they come.

#include <compressor/ImageCompressor.hpp>
#include <compressor/Path.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compressor {

struct RunEnvironment;
class ResultClaims;
namespace site {
struct Manifest;
}

// What a step made of its file.
struct StepResult {
  std::optional<Path> output;   // the file it ended with: its result, or the WebP made from it
  std::optional<int> quality;   // the encoder quality used, when known
  std::optional<double> score;  // of the result, when it was searched for or judged
  std::string encoding;         // how a result in another format was coded
  std::vector<std::string> notes;  // the choices made, for -v
  // With variants: each one, the source's hash and its upright size.
  std::vector<VariantReport> variants;
  std::string source_hash;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

struct StepContext {
  std::size_t index = 0;  // the file's place in the walk
  Path input;             // the file, for messages about claims
  unsigned threads = 1;   // that the file's encoders may use
  const RunEnvironment* environment = nullptr;  // absent: the process's, read at use
  ResultClaims* claims = nullptr;               // absent: outside a batch
  // With variants: the last run's manifest, the folder its paths are
  // relative to, and the file's name in it (relative to its input root).
  const site::Manifest* previous = nullptr;
  Path manifest_folder;
  std::string source_key;
  // Collected for the batch to print in walk order; printed at once when off.
  bool collect_warnings = false;
  std::vector<std::string> warnings;
  StepResult result;

  void warn(std::string_view message);
};

}  // namespace compressor
