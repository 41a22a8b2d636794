// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <compressor/Path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace compressor {

struct RunEnvironment;

// find_pngquant_cmd with the PATH of a run (absent: the process's, read now).
std::optional<std::string> find_pngquant(const RunEnvironment* run);

// What a pngquant run came to, by its exit status: 0 is a result, 98 (larger
// than the input) and 99 (quality below the minimum) are a decline, anything
// else is a failure.
struct PngquantRun {
  enum class Outcome { written, declined, failed };
  Outcome outcome = Outcome::failed;
  std::vector<std::uint8_t> png;  // what it wrote, when written
  std::string status;             // "exit status 15", "killed by SIGSEGV"
  std::string errors;             // its standard error, as it wrote it
};

// Runs pngquant (argv, with `out` as its output path, which must lie in a
// folder of the caller's own) and reads what it wrote there. Its standard
// error is captured. Nothing when pngquant does not exist. A stop request
// ends it and throws Interrupted.
std::optional<PngquantRun> run_pngquant(const std::vector<std::string>& argv, const Path& out);

// pngquant's standard error as lines, with `staged` (its private output
// path) shown as `shown`, so that its messages name the user's file.
std::vector<std::string> pngquant_messages(const PngquantRun& run, const Path& staged, const Path& shown);

}  // namespace compressor
