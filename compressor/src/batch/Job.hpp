// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The state a file step reads and reports through when it runs as one file of
// a batch: its place in the walk, its warnings (printed later, in walk order),
// its result, and the run's environment and result claims. Outside a batch
// there is no current job and the steps behave as on their own.

#include <compressor/Path.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace compressor {

struct RunEnvironment;
class ResultClaims;

struct Job {
  std::size_t index = 0;
  Path input;
  std::vector<std::string> warnings;
  std::optional<Path> result;
  std::optional<int> quality;   // the encoder quality used, when known
  std::optional<double> score;  // of the result, when it was searched for
  std::string encoding;         // how a result in another format was coded
  std::vector<std::string> notes;  // what -v says of the choices made
  unsigned threads = 1;         // that the file's encoders may use
  const RunEnvironment* environment = nullptr;
  ResultClaims* claims = nullptr;
};

// The job of this thread, or none.
Job* current_job();

// Makes `job` the current job of this thread for the scope's lifetime.
class JobScope {
 public:
  explicit JobScope(Job& job);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;
};

// The file a step ended with: its output, or the WebP made from it.
void record_result(const Path& path);

// The encoder quality and score of the result about to be written.
void record_quality(std::optional<int> quality, std::optional<double> score);
void record_encoding(std::string encoding);
// A choice the step made that -v tells of (a format passed over, say).
void record_note(std::string note);

// Threads a file's encoder may use: 1 outside a batch.
unsigned encoder_threads();

}  // namespace compressor
