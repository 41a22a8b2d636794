// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What the program shows while a batch runs: a status line on a terminal,
// and the closing summary of --verbose.

#include <compressor/ImageCompressor.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace imgslim {

// "12.3 MiB" and the like.
std::string format_bytes(std::uint64_t bytes);

// One line on standard error, redrawn at most ten times a second and erased
// before anything else is written there. Silent when standard error is not a
// terminal or only one file is handled.
class ProgressLine {
 public:
  explicit ProgressLine(bool terminal);
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(const compressor::BatchProgress& progress);
  void clear();

 private:
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
};

// "Compressed 10, skipped 1, failed 1 of 12 files; 34.1 MiB -> 12.0 MiB (64.8% saved) in 3.2 s"
// With scores (of the files that have one): "...; score mean 85.20, least 80.10".
std::string summary_line(const compressor::BatchSummary& summary, double seconds,
                         const std::vector<double>& scores = {});

}  // namespace imgslim
