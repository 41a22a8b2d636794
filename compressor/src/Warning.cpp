// SPDX-License-Identifier: BSD-3-Clause
#include "Warning.hpp"


#include <cstdio>

namespace compressor {

// The length is passed along because a string_view need not end in a null byte.
void print_warning(std::string_view message) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace compressor
