// SPDX-License-Identifier: BSD-3-Clause
#include "Warning.hpp"

#include "batch/Job.hpp"

#include <cstdio>

namespace compressor {

void warn(std::string_view message) {
  if (Job* job = current_job()) {
    job->warnings.emplace_back(message);
    return;
  }
  print_warning(message);
}

void print_warning(std::string_view message) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace compressor
