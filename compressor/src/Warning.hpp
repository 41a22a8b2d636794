// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string_view>

namespace compressor {

// A file step that produced no result says so on standard error and the run
// goes on.
// The warning line itself, written to standard error at once.
void print_warning(std::string_view message);

}  // namespace compressor
