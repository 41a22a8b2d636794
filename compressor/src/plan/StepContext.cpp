// SPDX-License-Identifier: BSD-3-Clause
#include "plan/StepContext.hpp"

#include "Warning.hpp"

namespace compressor {

// Routes a step's warning: stored as an owned copy when collecting, else printed immediately.
void StepContext::warn(std::string_view message) {
  if (collect_warnings) {
    warnings.emplace_back(message);
  } else {
    print_warning(message);
  }
}

}  // namespace compressor
