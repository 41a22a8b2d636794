// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The environment variables the library reads: once for a batch run, before
// any worker starts, else at the time of use.

#include <optional>
#include <string>

namespace compressor {

// PATH and TMPDIR, read on the caller's thread before any worker starts.
struct RunEnvironment {
  std::optional<std::string> path;
  std::optional<std::string> tmpdir;
  static RunEnvironment read();
};

// The run's PATH and TMPDIR when there is a run, else the process's, read now.
std::optional<std::string> path_variable(const RunEnvironment* run = nullptr);
std::optional<std::string> tmpdir_variable(const RunEnvironment* run = nullptr);

}  // namespace compressor
