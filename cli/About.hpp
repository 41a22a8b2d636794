// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace imgslim {

// The text of --version: the program's version, the codec libraries it was
// built with, one per line, and the pngquant it would run.
std::string version_text();

}  // namespace imgslim
