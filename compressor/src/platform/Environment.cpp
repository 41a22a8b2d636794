// SPDX-License-Identifier: BSD-3-Clause
#include "platform/Environment.hpp"

#include <cstdlib>

namespace compressor {
namespace {

// Reads two variables, from a run's snapshot or straight from the process, copying getenv's text
// so later environment changes cannot alter it.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

RunEnvironment RunEnvironment::read() { return {variable("PATH"), variable("TMPDIR")}; }

std::optional<std::string> path_variable(const RunEnvironment* run) { return run ? run->path : variable("PATH"); }

std::optional<std::string> tmpdir_variable(const RunEnvironment* run) {
  // One unset in the snapshot stays absent; the process is not asked.
  return run ? run->tmpdir : variable("TMPDIR");
}

}  // namespace compressor
