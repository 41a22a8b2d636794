// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The result files of one batch run, so that a file written for one input is
// never replaced for another.

#include <compressor/Path.hpp>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace compressor {

// The result files of one run (PNG and JPEG results, and WebP files). A
// target written for one input is never replaced for another. Targets that
// can be told before the run (fixed output names) are expected by walk
// index, and the later input waits for the earlier ones to finish, so which
// input keeps the name does not depend on the job count.
class ResultClaims {
 public:
  void resize(std::size_t jobs);
  void expect(const Path& target, std::size_t index);
  // The input this run already wrote `target` for, after the earlier expected
  // writers have finished; absent when `index` may write it.
  std::optional<Path> written_before(const Path& target, std::size_t index);
  void written(const Path& target, const Path& input);
  void finished(std::size_t index);

 private:
  struct Target {
    std::vector<std::size_t> expected;
    std::optional<Path> writer;
  };
  static std::string key(const Path& target);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Target> targets_;
  std::vector<bool> finished_;
};

struct StepContext;

// False, after a warning naming both inputs, when this run already wrote
// `target` for another input: this input then gets no result.
bool may_write_result(StepContext& context, const Path& target);
// The same for the WebP `target` made from `intermediate`, which then stays
// the result.
bool may_write_webp(StepContext& context, const Path& intermediate, const Path& target);
// Records that this input wrote `target`.
void result_written(StepContext& context, const Path& target);

}  // namespace compressor
